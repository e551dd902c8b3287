// Heap helpers of the payload helper: text copies and arrays that grow by one
// element, with the payload helper's messages when memory runs out.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <pb.h>

namespace spb_heap {

// A heap copy of text, at most max_len bytes of it when max_len is not 0;
// nullptr for no text or when memory runs out.
inline char* pCopyText(const char* text, size_t max_len = 0) {
    if (text == nullptr) return nullptr;
    size_t n = max_len ? strnlen(text, max_len) : strlen(text);
    char* p = static_cast<char*>(malloc(n + 1));
    if (p == nullptr) {
        fputs("Cannot allocate initial memory for data\n", stderr);
        return nullptr;
    }
    memcpy(p, text, n);
    p[n] = '\0';
    return p;
}

// Appends item to a heap array of *count elements. A count at nanopb's
// limit (pb_size_t) refuses, so an encoder never sees a wrapped count.
template <class T>
int iAppend(T** array, pb_size_t* count, const T& item) {
    if (*count >= PB_SIZE_MAX) {
        fputs("Cannot allocate more memory.\n", stderr);
        return -1;
    }
    T* grown = static_cast<T*>(realloc(*array, (static_cast<size_t>(*count) + 1) * sizeof(T)));
    if (grown == nullptr) {
        fputs(*count == 0 ? "Cannot allocate initial memory for data\n"
                          : "Cannot allocate more memory.\n",
              stderr);
        return -1;
    }
    grown[*count] = item;
    *array = grown;
    ++*count;
    return 0;
}

}  // namespace spb_heap
