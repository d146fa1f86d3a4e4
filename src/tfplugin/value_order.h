// A total order on values: sets are kept sorted by it, so two sets with the
// same elements compare equal whatever order they arrived in.
#pragma once

#include <string>

#include "tfplugin/value.h"

namespace tfplugin {

// <0, 0, >0. Numbers compare numerically, strings byte-wise, collections
// element by element; values of different kinds order by kind.
int CompareValues(const Value& a, const Value& b);
int CompareNumbers(const std::string& a, const std::string& b);

}  // namespace tfplugin
