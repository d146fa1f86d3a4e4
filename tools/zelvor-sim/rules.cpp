// Rule placement: the layers' order and where a position puts a rule.
#include "rules.h"

#include <algorithm>

#include "mgmt.h"
#include "util.h"

namespace zsim {

// ---------------------------------------------------------------- Rulebase

const Rulebase::Order& Rulebase::layer(const std::string& layerUid) const {
  // One shared empty list lets a lookup of a layer without rules return a reference, without
  // adding an entry to layers_.
  static const Order kNone;
  auto it = layers_.find(layerUid);
  return it == layers_.end() ? kNone : it->second;
}

// `at` must be a place in this same layer's list, since it is handed to the list's insert and
// splice. where_ keeps an iterator to the rule's node, which is how a move avoids a search.
void Rulebase::place(const std::string& layerUid, const std::string& uid, std::optional<Place> at) {
  auto w = where_.find(uid);
  // The stored iterator belongs to the old layer's list, so a rule that changes layers is dropped
  // there and then inserted as if it were new.
  if (w != where_.end() && w->second.layer != layerUid) {
    drop(uid);
    w = where_.end();
  }
  Order& order = layers_[layerUid];
  const Place before = at ? *at : order.cend();
  if (w == where_.end()) {
    where_[uid] = Where{layerUid, order.insert(before, uid)};
    return;
  }
  // Placing a rule before itself leaves it where it is.
  if (before == Place(w->second.it)) return;
  // Splicing relinks the node without copying it, so the iterator in where_ and the places held
  // for other rules stay valid.
  order.splice(before, order, w->second.it);
}

void Rulebase::drop(const std::string& uid) {
  auto w = where_.find(uid);
  if (w == where_.end()) return;
  // place() fills layers_ and where_ together, so a uid found in where_ has its layer here and the
  // result needs no check.
  auto l = layers_.find(w->second.layer);
  l->second.erase(w->second.it);
  // An emptied layer loses its entry, and place() makes a new one when a rule comes back.
  if (l->second.empty()) layers_.erase(l);
  where_.erase(w);
}

std::optional<Rulebase::Place> Rulebase::find(const std::string& layerUid, const std::string& uid) const {
  auto w = where_.find(uid);
  // A rule that sits in another layer counts as not found, so a returned place can be used with
  // this layer's list.
  if (w == where_.end() || w->second.layer != layerUid) return std::nullopt;
  return Place(w->second.it);
}

void Rulebase::clear() {
  layers_.clear();
  where_.clear();
}

// ---------------------------------------------------------------- placement

namespace {

// A rule number: a positive JSON integer or its decimal text.
bool ruleNumber(const json& v, long long* n) {
  // A JSON integer passes with either sign, and the callers check for n below 1. Text must be
  // digits, at most 11 of them, so that stoll cannot overflow: "99999999999" still fits.
  if (v.is_number_integer())
    *n = v.get<long long>();
  else if (v.is_string() && !v.get<std::string>().empty() &&
           v.get<std::string>().find_first_not_of("0123456789") == std::string::npos &&
           v.get<std::string>().size() < 12)
    *n = std::stoll(v.get<std::string>());
  else
    return false;
  return true;
}

std::string describe(const json& v) { return shownValue(v); }

}  // namespace

std::optional<Rulebase::Place> Management::ruleNamed(const Session* s, const std::string& layer,
                                                     const std::string& name,
                                                     const std::string& moving) const {
  // byName_ merely narrows the search: its entries outlive renames and deletions, so each
  // candidate must be in this layer and carry the name in the session's view.
  auto it = byName_.find(name);
  if (it == byName_.end()) return std::nullopt;
  std::vector<Rulebase::Place> hits;
  for (const auto& uid : it->second) {
    if (uid == moving) continue;
    auto at = rules_.find(layer, uid);
    const json* r = at ? view(s, uid) : nullptr;
    if (r && (*r)["name"] == name) hits.push_back(*at);
  }
  if (hits.size() <= 1) return hits.empty() ? std::nullopt : std::optional(hits.front());
  // Several rules of that name: the topmost, found in one walk of the layer.
  const auto& order = rules_.layer(layer);
  // The hits stand in the order of byName_, not of the layer, so the walk decides which one is
  // topmost.
  for (auto r = order.begin(); r != order.end(); ++r)
    if (std::find(hits.begin(), hits.end(), r) != hits.end()) return r;
  return std::nullopt;
}

std::optional<Reply> Management::placeRule(const Session* s, const std::string& layer,
                                           const std::string& moving, const json& pos, const char* key,
                                           std::optional<Rulebase::Place>* at) const {
  const auto& order = rules_.layer(layer);
  // Leaving the moving rule out makes a number mean its final position. In a layer A, B, C, moving
  // A to 2 counts B as 1 and C as 2, so A goes before C and the result is B, A, C.
  auto seen = [&](const std::string& u) { return u != moving && view(s, u) != nullptr; };
  // The n-th rule that the session sees, the moving one left out; nothing past the last.
  auto nth = [&](long long n) -> std::optional<Rulebase::Place> {
    for (auto it = order.begin(); it != order.end(); ++it)
      if (seen(*it) && --n == 0) return it;
    return std::nullopt;
  };
  long long n = 0;
  if (pos == "top") {
    *at = nth(1);
  } else if (pos == "bottom") {
    *at = std::nullopt;
  } else if (ruleNumber(pos, &n)) {
    // A number past the last visible rule is accepted and gives an empty place, the bottom. Zero
    // and negative numbers are refused.
    if (n < 1) return invalidParam("Invalid value [" + describe(pos) + "] for parameter [" + key + "]");
    *at = nth(n);
  } else if (pos.is_object() && pos.size() == 1 && (pos.contains("above") || pos.contains("below"))) {
    const bool above = pos.contains("above");
    const json& ref = above ? pos["above"] : pos["below"];
    std::optional<Rulebase::Place> found;
    if (ruleNumber(ref, &n)) {
      // As a reference, a number past the last rule finds nothing and ends in a 404, unlike a
      // plain position.
      if (n >= 1) found = nth(n);
    } else if (ref.is_string()) {
      const std::string r = ref.get<std::string>();
      // A uid is tried before a name. Text made of up to 11 digits was already taken as a rule
      // number above.
      if (auto byUid = rules_.find(layer, r); byUid && seen(r))
        found = byUid;
      else
        found = ruleNamed(s, layer, r, moving);
    }
    if (!found) return notFound(describe(ref));
    // "below" takes the next node of the full order, which may be a rule the session does not see,
    // or the moving rule itself. In that last case place() leaves the rule where it is.
    if (above)
      *at = *found;
    else if (auto next = std::next(*found); next != order.end())
      *at = next;
    else
      *at = std::nullopt;
  } else {
    return invalidParam("Invalid value [" + describe(pos) + "] for parameter [" + key + "]");
  }
  return std::nullopt;
}

}  // namespace zsim
