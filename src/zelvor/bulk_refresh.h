// Bulk refresh: a refresh of an object answered from one listing of its
// kind instead of one "show-" call per object.
//
// The first refresh of a kind (and scope: a rule's layer) in a plug-in
// process fetches every object of that kind the session sees through the
// kind's paged list command, with full details, in large pages; every later
// refresh of that kind in the process looks its object up there. The object
// pattern's read then maps the listed object by the very rules it maps a
// "show-" reply with (object_resource.cpp); what the listing lacks (an object
// not in it, a kind without a list command) goes to the server one object
// at a time as before.
//
// Thread-safety: all members may be called from any number of threads at
// once. Reads of one kind that arrive while its listing is fetched wait for
// that one fetch; no lock is held across a network exchange except by the
// thread doing the fetch, which holds none.
#pragma once

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "zelvor/object_resource.h"

namespace zelvor::object {

class BulkReads {
 public:
  // Objects to a list page: the largest page a management server serves, so
  // that 5,000 objects take ten calls.
  static constexpr int kPageSize = 500;

  struct Found {
    std::optional<json> object;  // none: not in the listing (or no listing)
    Result error;                // the listing failed: the read fails with this
  };

  // The object that `state` names, from the kind's listing, fetched on first
  // use. A listing that failed fails every read of its kind in the process
  // with the failure's text (a failed page is never taken for an object
  // that does not exist).
  Found find(const ObjectKind& kind, const ResourceState& state, api::ApiClient& client);

  // A look-up a read makes besides its object's own reply (the host's
  // "show-object" of the object that protects its web server): asked once
  // per command and payload in the process, so that a thousand hosts
  // protected by one gateway ask for it once.
  CallResult lookup(api::ApiClient& client, const std::string& command, const json& payload);

  // How many listings have been fetched (tests and benches): one per kind
  // and scope, as a listing is never fetched again.
  int fetches() const;

 private:
  struct Listing {
    // Each object as the text of its JSON: a parsed object takes some five
    // times the memory, and a listing may hold tens of thousands of them
    // for the whole run, while parsing one back costs microseconds.
    std::unordered_map<std::string, std::string> byKey;
    Result error;
  };
  std::shared_ptr<const Listing> fetch(const ObjectKind& kind, const json& listPayload,
                                       api::ApiClient& client) const;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_future<std::shared_ptr<const Listing>>> listings_;
  std::map<std::string, std::shared_future<std::shared_ptr<const CallResult>>> lookups_;
};

}  // namespace zelvor::object
