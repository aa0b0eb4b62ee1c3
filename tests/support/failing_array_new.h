// The non-throwing array new of a test executable that links failing_array_new.cpp: it can be
// told to fail, as it does when memory runs out.
#pragma once

namespace kctest {

// While set, every `new (std::nothrow) T[n]` answers null.
void FailArrayAllocations(bool fail);

}  // namespace kctest
