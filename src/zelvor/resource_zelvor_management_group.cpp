// zelvor_management_group and zelvor_management_service_group: collections
// of network objects and of services. Both follow the object pattern with
// the same schema and fields; only their command and log words differ.
#include "zelvor/object_resource.h"
#include "zelvor/resources.h"

namespace zelvor {

using namespace object;

ObjectKind collectionKind(std::string word, std::string logWord, std::string description) {
  return ObjectKind{
      .word = word,
      .logWord = std::move(logWord),
      .description = std::move(description),
      .schema =
          {
              {"name", nameAttr()},
              {"members", stringSet("Collection of Network objects identified by the name or UID.")},
              {"tags", tagsAttr()},
              {"color", colorAttr()},
              {"comments", commentsAttr()},
              {"groups", groupsAttr("Collection of group name.")},
              {"ignore_warnings", ignoreWarningsAttr()},
              {"ignore_errors", ignoreErrorsAttr()},
          },
      .fields =
          {
              nameField(),
              plainField("comments", "comments"),
              plainField("color", "color"),
              membershipField("members"),
              membershipField("groups"),
              refSetField("tags", "tags"),
              requestFlag("ignore_errors", "ignore-errors"),
              requestFlag("ignore_warnings", "ignore-warnings"),
          },
      .list = {.command = "show-" + word + "s"},
  };
}

const ObjectKind& groupKind() {
  static const ObjectKind kind = collectionKind("group", "Group",
                                                "A group of network objects (networks, hosts, address "
                                                "ranges, other groups), named as one in access rules.");
  return kind;
}

}  // namespace zelvor
