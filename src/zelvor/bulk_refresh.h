// Bulk refresh: a refresh of an object answered from one listing of its
// kind instead of one "show-" call per object.
//
// A listing fetches every object of a kind (and scope: a rule's layer) that
// the session sees through the kind's paged list command, with full details,
// in large pages; the refreshes of that kind in the process then look their
// objects up there. The object pattern's read maps the listed object by the
// very rules it maps a "show-" reply with (object_resource.cpp); what the
// listing lacks (an object not in it, a kind without a list command) goes to
// the server one object at a time as before.
//
// When to list. Terraform gives no notice of how many objects it will
// refresh: its calls come up to ten at a time, one object each, until the
// walk ends. With `Mode::Always` (bulk_refresh = true) the first refresh of
// a kind lists it. With `Mode::Adaptive` (the setting unset) the first
// refresh of a kind reads its own object and, beside it, asks the list
// command for one object only, which answers how many the kind holds on the
// server; from that the listing's cost in requests (its pages) is known.
// Refreshes are then read one by one as long as the refreshes asked so far
// do not outnumber those pages, and the kind is listed by the first one
// that does. So a configuration with fewer objects of a kind than the kind
// has pages on the server is read as it would be without listings (one
// request per object, plus the one count), while a large one pays at most
// twice the listing's requests; no refresh waits except for the count (one
// small request, only refreshes after the first) and for a listing.
//
// Memory. An adaptive listing holds at most ListingBounds::maxListed objects
// and, with every other listing of the process, heldBudget bytes of their
// JSON text; a kind beyond either is read one object at a time. A listed
// object leaves the listing when its refresh takes it.
//
// Thread-safety: all members may be called from any number of threads at
// once. No lock is held across a network exchange.
#pragma once

#include <atomic>
#include <cstddef>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "zelvor/object_resource.h"

namespace zelvor::object {

// The adaptive mode's bounds on what listings hold: a full object is some
// 0.7-3 KB of text, so 20,000 objects of a kind and 24 MiB in all. (Tests
// give smaller ones to meet them.)
struct ListingBounds {
  long long maxListed = 20000;           // objects of one kind and scope
  size_t heldBudget = size_t{24} << 20;  // bytes of text in all listings at once
};

class BulkReads {
 public:
  // Objects to a list page: the largest page a management server serves, so
  // that 5,000 objects take ten calls.
  static constexpr int kPageSize = 500;

  enum class Mode {
    Adaptive,  // list a kind when it saves requests and fits the bounds
    Always,    // list every kind on its first refresh, whatever its size
  };
  explicit BulkReads(Mode mode = Mode::Always, ListingBounds bounds = {}) : mode_(mode), bounds_(bounds) {}

  // The object that `state` names, from the kind's listing when there is
  // one (or, by the mode, now should be). With Mode::Always a listing that
  // failed fails every read of its kind in the process with the failure's
  // text (a failed page is never taken for an object that does not exist);
  // with Mode::Adaptive the kind is then read one object at a time.
  // None: not in the listing (or no listing). The listing is fetched under
  // the context of the call that chose it; its failure is added to `diags`.
  std::optional<json> find(const ObjectKind& kind, const tfplugin::CallContext& ctx,
                           const ResourceState& state, api::ApiClient& client, tfplugin::Diagnostics& diags);

  // A look-up a read makes besides its object's own reply (the host's
  // "show-object" of the object that protects its web server): asked once
  // per command and payload in the process, so that a thousand hosts
  // protected by one gateway ask for it once.
  CallResult lookup(const tfplugin::CallContext& ctx, api::ApiClient& client, const std::string& command,
                    const json& payload);

  // How many listings have been fetched (tests and benches): at most one per
  // kind and scope, as a listing is never fetched again.
  int fetches() const;
  // Bytes of object text the listings hold now (tests).
  size_t held() const { return held_; }

 private:
  struct Listing {
    // Each object as the text of its JSON: a parsed object takes some five
    // times the memory, and a listing may hold tens of thousands of them,
    // while parsing one back costs microseconds.
    std::unordered_map<std::string, std::string> byKey;
    size_t bytes = 0;               // held in byKey, counted against the budget
    tfplugin::Diagnostics failure;  // Mode::Always: the listing failed, and every read with it
    bool dropped = false;           // adaptive: not held (too large, or it failed)
  };
  using ListingFuture = std::shared_future<std::shared_ptr<Listing>>;

  // One kind in one scope, as the refreshes of the process have seen it.
  struct Scope {
    long long refreshes = 0;                             // asked so far
    std::shared_future<std::optional<long long>> total;  // adaptive: the count, once asked
    bool oneByOne = false;                               // adaptive: decided for the process
    bool toldWaiting = false;                            // the log has said why it waits
    ListingFuture listing;                               // valid once listing was chosen
  };

  std::shared_ptr<Listing> fetch(const ObjectKind& kind, const tfplugin::CallContext& ctx,
                                 const json& listPayload, api::ApiClient& client);
  std::optional<json> take(const ListingFuture& listing, const std::string& key,
                           tfplugin::Diagnostics& diags);

  const Mode mode_;
  const ListingBounds bounds_;
  mutable std::mutex mu_;
  std::map<std::string, Scope> scopes_;
  std::map<std::string, std::shared_future<std::shared_ptr<const CallResult>>> lookups_;
  std::atomic<size_t> held_{0};  // bytes in all listings
  int fetches_ = 0;
};

}  // namespace zelvor::object
