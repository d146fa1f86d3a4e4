// zelvor_put_file: a text file written onto an appliance. The appliance says
// nothing about its files afterwards, so the state holds what the last
// successful apply sent. The id is the file name; a changed file_name
// replaces the resource (the new file is written, the old one stays in place,
// as destroying the resource leaves its file).
#include "zelvor/appliance_resource.h"
#include "zelvor/resources.h"

namespace zelvor {

namespace {

using tfplugin::AttrKind;
using tfplugin::ResourceState;

void putFile(const CallContext& ctx, const ResourceRequest& req, ResourceResponse& resp, bool create) {
  api::json payload = putFileParseSchemaToMap(resp.state);
  if (!appliance::send(ctx, req, resp.diagnostics, "put-file", payload)) return;
  if (!create) return;
  auto name = payload.find("file-name");
  if (name == payload.end()) {
    return resp.diagnostics.addError(
        "put-file succeeded, but no \"file-name\" was sent (file_name is empty), so the "
        "file cannot be tracked; set file_name to the file's path");
  }
  resp.state.setResourceId(name->get<std::string>());
}

void createPutFile(const CallContext& ctx, const ResourceRequest& req, ResourceResponse& resp) {
  putFile(ctx, req, resp, true);
}
void updatePutFile(const CallContext& ctx, const ResourceRequest& req, ResourceResponse& resp) {
  putFile(ctx, req, resp, false);
}
void readPutFile(const CallContext&, const ResourceRequest&, ResourceResponse&) {}

}  // namespace

api::json putFileParseSchemaToMap(const ResourceState& d) {
  api::json m = api::json::object();
  if (auto [v, set] = d.valueIfSet("file_name"); set) m["file-name"] = v.asString();
  if (auto [v, set] = d.valueIfSet("text_content"); set) m["text-content"] = v.asString();
  // The write-only content travels under the same key; the plan and the state never hold it.
  if (auto [v, set] = d.valueIfSet("text_content_wo"); set && !m.contains("text-content"))
    m["text-content"] = v.asString();
  // Only true travels: an appliance keeps an existing file unless told to replace it.
  if (auto [v, set] = d.valueIfSet("override"); set) m["override"] = true;
  return m;
}

tfplugin::Resource resourcePutFile() {
  tfplugin::Resource r = appliance::resource({
      .description =
          "A text file written onto an appliance. The appliance reports nothing about its files, so the "
          "state holds what the last apply wrote; destroying the resource leaves the file.",
      .schema =
          {
              // Another name is another file: the resource is replaced, so its id
              // follows the file it wrote.
              {"file_name",
               replacingAttribute(AttrKind::String, Given::Required,
                                  "Filename include the desired path. The file will be created in the "
                                  "user home directory if the full path wasn't provided")},
              {"text_content",
               attribute(AttrKind::String, Given::Optional,
                         "The file's content, as text. Kept in the state; `text_content_wo` is not.")},
              {"text_content_wo",
               writeOnlyAttribute(
                   AttrKind::String,
                   "The file's content, as text, write-only: sent when the file is written and never kept "
                   "in the plan or the state (Terraform 1.11 or later), for a file that holds secrets. "
                   "Terraform cannot see it change: change `text_content_wo_version` to write it again.")},
              {"text_content_wo_version",
               replacingAttribute(
                   AttrKind::Int, Given::Optional,
                   "Any number; changing it replaces the resource, so that the file is written "
                   "again with the `text_content_wo` configured now.")},
              {"override", attribute(AttrKind::Bool, Given::Optional,
                                     "Replace the file when it already exists on the appliance.")},
          },
      .create = createPutFile,
      .read = readPutFile,
      .update = updatePutFile,
      .importHelp =
          "the appliance reports nothing about its files, so there is nothing to read into the state",
  });
  r.exactlyOneOf = {{"text_content", "text_content_wo"}};
  return r;
}

}  // namespace zelvor
