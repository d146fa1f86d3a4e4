// The object resource types: each kind's table (in its type's own file)
// bound to the object pattern under its type's callback names, for every
// type that ZELVOR_OBJECT_TYPES lists.
#include "zelvor/object_resource.h"
#include "zelvor/resources.h"

namespace zelvor {

#define ZELVOR_BIND_OBJECT_TYPE(Stem, kindOf)                                                  \
  void create##Stem(const tfplugin::CallContext& ctx, const tfplugin::ResourceRequest& req,    \
                    tfplugin::ResourceResponse& resp) {                                        \
    object::create(kindOf(), ctx, req, resp);                                                  \
  }                                                                                            \
  void read##Stem(const tfplugin::CallContext& ctx, const tfplugin::ResourceRequest& req,      \
                  tfplugin::ResourceResponse& resp) {                                          \
    object::read(kindOf(), ctx, req, resp);                                                    \
  }                                                                                            \
  void update##Stem(const tfplugin::CallContext& ctx, const tfplugin::ResourceRequest& req,    \
                    tfplugin::ResourceResponse& resp) {                                        \
    object::update(kindOf(), ctx, req, resp);                                                  \
  }                                                                                            \
  void delete##Stem(const tfplugin::CallContext& ctx, const tfplugin::ResourceRequest& req,    \
                    tfplugin::ResourceResponse& resp) {                                        \
    object::remove(kindOf(), ctx, req, resp);                                                  \
  }                                                                                            \
  tfplugin::Resource resource##Stem() {                                                        \
    return object::definition(kindOf(), create##Stem, read##Stem, update##Stem, delete##Stem); \
  }
ZELVOR_OBJECT_TYPES(ZELVOR_BIND_OBJECT_TYPE)
#undef ZELVOR_BIND_OBJECT_TYPE

}  // namespace zelvor
