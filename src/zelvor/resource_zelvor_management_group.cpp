// zelvor_management_group and zelvor_management_service_group: collections
// of network objects and of services. Both follow the object pattern with
// the same table; only their command and log words differ.
#include "zelvor/object_resource.h"
#include "zelvor/resources.h"

namespace zelvor {

using namespace object;

ObjectKind collectionKind(std::string word, std::string logWord, std::string description) {
  return table({
      .word = word,
      .logWord = std::move(logWord),
      .description = std::move(description),
      .fields =
          {
              nameField(),
              commentsField(),
              colorField(),
              membershipField("members",
                              stringSet("Collection of Network objects identified by the name or UID.")),
              groupsField("Collection of group name."),
              tagsField(),
              ignoreErrorsField(),
              ignoreWarningsField(),
          },
      .list = {.command = "show-" + word + "s"},
  });
}

const ObjectKind& groupKind() {
  static const ObjectKind kind = collectionKind("group", "Group",
                                                "A group of network objects (networks, hosts, address "
                                                "ranges, other groups), named as one in access rules.");
  return kind;
}

// The callbacks: the object pattern's, bound to this table.
constexpr auto createManagementGroup = &Bound<groupKind>::create;
constexpr auto readManagementGroup = &Bound<groupKind>::read;
constexpr auto updateManagementGroup = &Bound<groupKind>::update;
constexpr auto deleteManagementGroup = &Bound<groupKind>::remove;

tfplugin::Resource resourceManagementGroup() {
  return definition(groupKind(), createManagementGroup, readManagementGroup, updateManagementGroup,
                    deleteManagementGroup);
}

}  // namespace zelvor
