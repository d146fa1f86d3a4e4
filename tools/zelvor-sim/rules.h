// The order of the rules in each access layer.
//
// Every rule anywhere (published, or new in some session) has one place in
// its layer; a session sees the rules that its view holds, in this order.
// Placing, moving, finding and dropping a rule by uid take constant time, so
// filling a layer of n rules costs O(n) in all, not O(n^2).
#pragma once

#include <list>
#include <optional>
#include <string>
#include <unordered_map>

namespace zsim {

class Rulebase {
 public:
  using Order = std::list<std::string>;
  using Place = Order::const_iterator;

  // The rules of a layer, top first; empty for a layer without rules.
  const Order& layer(const std::string& layerUid) const;
  // Puts uid into the layer just before `before` (nothing: at the bottom),
  // taking it from where it was.
  void place(const std::string& layerUid, const std::string& uid, std::optional<Place> before);
  void drop(const std::string& uid);
  // Where uid sits in that layer; nothing when it is not there.
  std::optional<Place> find(const std::string& layerUid, const std::string& uid) const;
  void clear();

 private:
  struct Where {
    std::string layer;
    Order::iterator it;
  };
  std::unordered_map<std::string, Order> layers_;
  std::unordered_map<std::string, Where> where_;
};

}  // namespace zsim
