// The object resource types: each kind's table (in its type's own file)
// bound to the object pattern under its type's callback names, for every
// type that ZELVOR_OBJECT_TYPES lists.
#include "zelvor/object_resource.h"
#include "zelvor/resources.h"

namespace zelvor {

// Generates, for one stem, four callbacks that forward to the shared object functions and a
// resource function that hands those callbacks to object::definition. A stem of ManagementHost
// yields createManagementHost through deleteManagementHost, and resourceManagementHost, which the
// provider's resource table calls. kindOf is passed as a bare name because the macro adds the call
// parentheses, so each callback asks for its kind when it runs.
#define ZELVOR_BIND_OBJECT_TYPE(Stem, kindOf)                                                  \
  tfplugin::Result create##Stem(tfplugin::ResourceState& state, tfplugin::Meta meta) {         \
    return object::create(kindOf(), state, meta);                                              \
  }                                                                                            \
  tfplugin::Result read##Stem(tfplugin::ResourceState& state, tfplugin::Meta meta) {           \
    return object::read(kindOf(), state, meta);                                                \
  }                                                                                            \
  tfplugin::Result update##Stem(tfplugin::ResourceState& state, tfplugin::Meta meta) {         \
    return object::update(kindOf(), state, meta);                                              \
  }                                                                                            \
  tfplugin::Result delete##Stem(tfplugin::ResourceState& state, tfplugin::Meta meta) {         \
    return object::remove(kindOf(), state, meta);                                              \
  }                                                                                            \
  tfplugin::Resource resource##Stem() {                                                        \
    return object::definition(kindOf(), create##Stem, read##Stem, update##Stem, delete##Stem); \
  }
ZELVOR_OBJECT_TYPES(ZELVOR_BIND_OBJECT_TYPE)
#undef ZELVOR_BIND_OBJECT_TYPE

}  // namespace zelvor
