#include "zelvor/bulk_refresh.h"

#include <malloc.h>

#include <exception>
#include <system_error>

#include "common/logger.h"
#include "common/text_limits.h"
#include "zelvor/failures.h"

namespace zelvor::object {

namespace {

// What a listed object costs besides its text: the key, and the table's node.
constexpr size_t kEntryOverhead = 64;

// Thrown out of a page's indexing to stop a listing that passes the budget.
struct OverBudget {};

// An element of a listing that holds its own list under the container key
// (a section of a rulebase) stands for the objects of that list. Answers the
// bytes it added.
size_t index(const ListCommand& list, const json& element,
             std::unordered_map<std::string, std::string>& byKey) {
  if (!element.is_object()) return 0;
  if (auto inner = element.find(list.container); inner != element.end() && inner->is_array()) {
    size_t added = 0;
    for (const auto& e : *inner) added += index(list, e, byKey);
    return added;
  }
  const json* key = present(element, list.key);
  if (!key || !key->is_string()) return 0;
  // The first of two objects under one key wins, as a "show-" by that key
  // finds the first.
  if (byKey.count(key->get_ref<const std::string&>())) return 0;
  auto [it, fresh] = byKey.emplace(key->get<std::string>(), element.dump());
  return it->first.size() + it->second.size() + kEntryOverhead;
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

// "a network", "an access-rule": the kind as the log lines name it.
std::string aKind(const std::string& word) {
  return (word.find_first_of("aeiou") == 0 ? "an " : "a ") + word;
}

// How many objects the list command holds for the payload's scope: a page of
// one object by uid, whose "total" counts them all. None when the server does
// not say (the call fails, or the reply has no count).
std::optional<long long> countOf(api::ApiClient& client, const std::string& command, json payload,
                                 const std::string& what) {
  payload["limit"] = 1;
  payload["offset"] = 0;
  payload["details-level"] = "uid";
  std::string why;
  try {
    auto [reply, err] = client.ApiCall(command, payload, client.GetSessionID(), false, false);
    if (err) {
      why = err->text;
    } else if (!reply.Success) {
      why = reply.ErrorMsg;
    } else if (const json* total = present(reply.data, "total");
               total && total->is_number() && total->get<double>() >= 0 && total->get<double>() < 1e15) {
      return static_cast<long long>(total->get<double>());
    } else {
      why = "the reply holds no \"total\"";
    }
  } catch (const std::exception& e) {
    why = e.what();
  }
  zlog::Line("Bulk refresh: " + what + ": the count of objects failed (" + why + ")");
  return std::nullopt;
}

}  // namespace

std::shared_ptr<BulkReads::Listing> BulkReads::fetch(const ObjectKind& kind, const tfplugin::CallContext& ctx,
                                                     const json& listPayload, api::ApiClient& client) {
  auto listing = std::make_shared<Listing>();
  const bool bounded = mode_ == Mode::Adaptive;
  const std::string what = kind.list.command + (listPayload.empty() ? "" : " " + listPayload.dump());
  // What a listing that is not kept leaves: nothing held, and a reason.
  auto drop = [&](const std::string& why, tfplugin::Diagnostics failure) {
    held_ -= listing->bytes;
    listing->bytes = 0;
    listing->byKey.clear();
    if (bounded) {
      listing->dropped = true;
      zlog::Line("Bulk refresh: " + what + " " + why + ", so every refresh of " + aKind(kind.word) +
                 " in this run reads its object one by one");
    } else {
      listing->failure = std::move(failure);
      zlog::Line("Bulk refresh: " + what + " " + why + ", so every refresh of " + aKind(kind.word) +
                 " in this run fails with its error");
    }
  };
  try {
    // Each page is indexed as it comes, so that no more than one page is
    // held parsed at a time.
    api::MaybeError err = client.ApiQueryPages(
        kind.list.command, "full", kind.list.container, listPayload, kPageSize,
        [&](json& page) {
          size_t added = 0;
          for (const auto& o : page) added += index(kind.list, o, listing->byKey);
          listing->bytes += added;
          if (held_.fetch_add(added) + added > bounds_.heldBudget && bounded) throw OverBudget{};
        },
        ctx.cancellation());
    if (err) {
      tfplugin::Diagnostics failure;
      failure.add(callError(*err));
      drop("failed", std::move(failure));
      return listing;
    }
    zlog::Line("Bulk refresh: " + what + " listed " + std::to_string(listing->byKey.size()) + " " +
               kind.word + " objects, " + std::to_string(listing->bytes / 1024) + " KiB held");
  } catch (const OverBudget&) {
    drop("passed the " + std::to_string(bounds_.heldBudget / 1024) + " KiB that listings may hold", {});
  } catch (const std::exception& e) {
    tfplugin::Diagnostics failure;
    failure.addError(kind.list.command + ": " + e.what());
    drop(std::string("failed: ") + e.what(), std::move(failure));
  }
  return listing;
}

std::optional<json> BulkReads::take(const ListingFuture& ready, const std::string& key,
                                    tfplugin::Diagnostics& diags) {
  const std::shared_ptr<Listing> listing = ready.get();
  if (!listing->failure.empty()) {
    diags.append(listing->failure);
    return {};
  }
  std::string text;
  {
    // Each instance is refreshed once in a walk: its object leaves the
    // listing, and the memory with it. A second refresh of the same object
    // asks the server.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = listing->byKey.find(key);
    if (it == listing->byKey.end()) return {};
    const size_t bytes = it->first.size() + it->second.size() + kEntryOverhead;
    text = std::move(it->second);
    listing->byKey.erase(it);
    listing->bytes -= bytes;
    held_ -= bytes;
  }
  // The text is what dump() wrote from a reply's value, read within the
  // reply's own bounds: it parses.
  return zcommon::ParseJsonBounded(text, zcommon::JsonLimits{});
}

std::optional<json> BulkReads::find(const ObjectKind& kind, const tfplugin::CallContext& ctx,
                                    const ResourceState& state, api::ApiClient& client,
                                    tfplugin::Diagnostics& diags) {
  if (kind.list.command.empty()) return {};
  const json address = addressOf(kind, state);
  const json* keyValue = present(address, kind.list.key);
  if (!keyValue || !keyValue->is_string() || keyValue->get_ref<const std::string&>().empty()) return {};
  const std::string key = keyValue->get<std::string>();
  const json listPayload = kind.list.scope ? kind.list.scope(state) : json::object();
  const std::string id = kind.list.command + " " + listPayload.dump();

  std::unique_lock<std::mutex> lock(mu_);
  Scope& scope = scopes_[id];  // a map's elements stay where they are
  ++scope.refreshes;
  if (mode_ == Mode::Adaptive && !scope.listing.valid()) {
    if (scope.oneByOne) return {};
    const std::string what = kind.list.command + (listPayload.empty() ? "" : " " + listPayload.dump());
    if (!scope.total.valid()) {
      // The first refresh of the kind: one object costs one request either
      // way, so it reads its own while the count is asked beside it.
      try {
        scope.total =
            std::async(std::launch::async, [&client, command = kind.list.command, listPayload, what] {
              return countOf(client, command, listPayload, what);
            }).share();
      } catch (const std::system_error&) {
        scope.oneByOne = true;
      }
      return {};
    }
    const auto total = scope.total;
    lock.unlock();
    total.wait();
    lock.lock();
    if (scope.oneByOne) return {};
    if (!scope.listing.valid()) {
      const std::optional<long long>& count = total.get();
      const std::string of = " refreshes of " + aKind(kind.word) + " asked so far";
      if (!count || *count == 0 || *count > bounds_.maxListed) {
        scope.oneByOne = true;
        if (count)
          zlog::Line(
              "Bulk refresh: " + what + " holds " + std::to_string(*count) + " objects" +
              (*count ? ", more than the " + std::to_string(bounds_.maxListed) + " a listing may hold" : "") +
              ": every refresh of " + aKind(kind.word) + " in this run reads its object one by one");
        return {};
      }
      const long long pages = (*count + kPageSize - 1) / kPageSize;
      const std::string figures = what + " holds " + std::to_string(*count) + " objects, " +
                                  std::to_string(pages) + (pages == 1 ? " page of " : " pages of ") +
                                  std::to_string(kPageSize) + "; " + std::to_string(scope.refreshes) + of;
      if (scope.refreshes <= pages) {
        if (!scope.toldWaiting) {
          scope.toldWaiting = true;
          zlog::Line("Bulk refresh: " + figures +
                     ": reading one by one while the refreshes do not outnumber the pages");
        }
        return {};
      }
      zlog::Line("Bulk refresh: " + figures + ", more than the pages: listing them");
    }
  }
  // The one fetch runs on the thread that chose it; the others wait on it.
  std::promise<std::shared_ptr<Listing>> mine;
  const bool fetchHere = !scope.listing.valid();
  if (fetchHere) {
    scope.listing = mine.get_future().share();
    ++fetches_;
  }
  const ListingFuture listing = scope.listing;
  lock.unlock();
  if (fetchHere) {
    std::shared_ptr<Listing> fetched = fetch(kind, ctx, listPayload, client);
    // The pages were parsed on this thread, in its allocator arena, which
    // keeps what they freed for its own threads: handed back now, the next
    // listing (often on another arena) does not add its pages to them. A
    // plan of 5,500 objects peaks at 19 MiB instead of 29. (glibc's arenas
    // alone keep memory so; other C libraries have no such call.)
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
    mine.set_value(std::move(fetched));
  }
  return take(listing, key, diags);
}

CallResult BulkReads::lookup(const tfplugin::CallContext& ctx, api::ApiClient& client,
                             const std::string& command, const json& payload) {
  const std::string id = command + " " + payload.dump();
  return *once(mu_, lookups_, id, [&] {
    try {
      return std::make_shared<const CallResult>(call(ctx, client, command, payload));
    } catch (const std::exception& e) {
      return std::make_shared<const CallResult>(CallResult{{}, api::ApiError{command + ": " + e.what()}});
    }
  });
}

int BulkReads::fetches() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fetches_;
}

}  // namespace zelvor::object
