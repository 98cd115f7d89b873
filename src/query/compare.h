// Internal to the query module: how a comparison condition reads an ordering. Shared by the
// matcher on decoded documents and the one on stored bytes, which must always agree.
#pragma once

#include <compare>

#include "query/query.h"

namespace talvo::query_detail {

// True when `o` (value against operand) satisfies the comparison `kind`; false for any kind
// that is not a comparison.
inline bool compare_holds(std::weak_ordering o, Condition::Kind kind) {
  switch (kind) {
    case Condition::Kind::Eq: return o == 0;
    case Condition::Kind::Ne: return o != 0;
    case Condition::Kind::Gt: return o > 0;
    case Condition::Kind::Gte: return o >= 0;
    case Condition::Kind::Lt: return o < 0;
    case Condition::Kind::Lte: return o <= 0;
    default: return false;
  }
}

}  // namespace talvo::query_detail
