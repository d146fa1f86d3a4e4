#include "zelvor/bulk_refresh.h"

#include <exception>

#include "common/logger.h"
#include "zelvor/failures.h"

namespace zelvor::object {

namespace {

// An element of a listing that holds its own list under the container key
// (a section of a rulebase) stands for the objects of that list.
void index(const ListCommand& list, const json& element,
           std::unordered_map<std::string, std::string>& byKey) {
  if (!element.is_object()) return;
  if (auto inner = element.find(list.container); inner != element.end() && inner->is_array()) {
    for (const auto& e : *inner) index(list, e, byKey);
    return;
  }
  const json* key = present(element, list.key);
  if (!key || !key->is_string()) return;
  // The first of two objects under one key wins, as a "show-" by that key
  // finds the first.
  if (byKey.count(key->get_ref<const std::string&>())) return;
  byKey.emplace(key->get<std::string>(), element.dump());
}

// The value `table` holds for `id`, made by `make` on the first caller's
// thread outside the lock; callers that come meanwhile wait for that one.
template <class T, class Make>
std::shared_ptr<const T> once(std::mutex& mu,
                              std::map<std::string, std::shared_future<std::shared_ptr<const T>>>& table,
                              const std::string& id, Make make) {
  std::shared_future<std::shared_ptr<const T>> ready;
  std::promise<std::shared_ptr<const T>> mine;
  bool makeHere = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto [it, fresh] = table.try_emplace(id);
    if (fresh) {
      it->second = mine.get_future().share();
      makeHere = true;
    }
    ready = it->second;
  }
  if (makeHere) mine.set_value(make());
  return ready.get();
}

}  // namespace

std::shared_ptr<const BulkReads::Listing> BulkReads::fetch(const ObjectKind& kind, const json& listPayload,
                                                           api::ApiClient& client) const {
  auto listing = std::make_shared<Listing>();
  try {
    // Each page is indexed as it comes, so that no more than one page is
    // held parsed at a time.
    api::MaybeError err = client.ApiQueryPages(kind.list.command, "full", kind.list.container, listPayload,
                                               kPageSize, [&](json& page) {
                                                 for (const auto& o : page)
                                                   index(kind.list, o, listing->byKey);
                                               });
    if (err) {
      listing->byKey.clear();
      zlog::Line("Bulk refresh: " + kind.list.command + " failed, so every refresh of a " + kind.word +
                 " in this run fails with its error");
      listing->error = callError(*err);
      return listing;
    }
    zlog::Line("Bulk refresh: " + kind.list.command + " listed " + std::to_string(listing->byKey.size()) +
               " " + kind.word + " objects");
  } catch (const std::exception& e) {
    listing->byKey.clear();
    listing->error = tfplugin::Error{kind.list.command + ": " + e.what()};
  }
  return listing;
}

BulkReads::Found BulkReads::find(const ObjectKind& kind, const ResourceState& state, api::ApiClient& client) {
  if (kind.list.command.empty()) return {};
  const json address = addressOf(kind, state);
  const json* key = present(address, kind.list.key);
  if (!key || !key->is_string() || key->get_ref<const std::string&>().empty()) return {};
  const json listPayload = kind.list.scope ? kind.list.scope(state) : json::object();
  const std::string id = kind.list.command + " " + listPayload.dump();

  // The one fetch runs on the first reader's thread; the others wait on it.
  const std::shared_ptr<const Listing> listing =
      once(mu_, listings_, id, [&] { return fetch(kind, listPayload, client); });
  if (listing->error) return {nullptr, listing->error};
  auto it = listing->byKey.find(key->get<std::string>());
  if (it == listing->byKey.end()) return {};
  // The text is what dump() wrote from a valid value: it parses.
  return {json::parse(it->second), std::nullopt};
}

CallResult BulkReads::lookup(api::ApiClient& client, const std::string& command, const json& payload) {
  const std::string id = command + " " + payload.dump();
  return *once(mu_, lookups_, id, [&] {
    try {
      return std::make_shared<const CallResult>(call(client, command, payload));
    } catch (const std::exception& e) {
      return std::make_shared<const CallResult>(CallResult{{}, tfplugin::Error{command + ": " + e.what()}});
    }
  });
}

int BulkReads::fetches() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(listings_.size());
}

}  // namespace zelvor::object
