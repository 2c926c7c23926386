#pragma once
// Placing new frames in sorted frame lists: a track's new frames sorted in behind its list, and
// each track's sorted new frames merged into the merged list. One set of steps for lists of
// frame_t pointers and for the frame records' positions, so both come out in the same order, ties
// included.
#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace vexo {
namespace mp4parser {

template <typename T>
using frame_span_of = std::pair<const T*, const T*>;

// Merges sorted ranges x and y into out, stably, until one of them runs out; x, y and out are
// left where the merge stopped. The choice at each step is as good as random between tracks, so
// it is made without a branch that would mispredict.
template <typename T, typename Less>
void MergeWhileBoth(const T*& x, const T* xEnd, const T*& y, const T* yEnd, T*& out, Less less) {
    while (x != xEnd && y != yEnd) {
        const bool takeY = less(*y, *x);  // on a tie the element of x goes first
        *out++ = takeY ? *y : *x;
        y += takeY;
        x += !takeY;
    }
}

// A stable merge of the sorted ranges [first, middle) and [middle, last) in place, through a copy
// of the first into head (scratch storage kept by the caller). The output never overtakes the
// second range's next element.
template <typename T, typename List, typename Less>
void MergeAdjacent(T* first, T* middle, T* last, List& head, Less less) {
    if (first == middle || middle == last) return;
    head.assign(first, middle);
    const T* x = head.data();
    const T* const xEnd = x + head.size();
    const T* y = middle;
    T* out = first;
    MergeWhileBoth(x, xEnd, y, static_cast<const T*>(last), out, less);
    std::copy(x, xEnd, out);  // what is left of the second range stands in place
}

// The first of the sorted elements [first, last) that goes after value, searched from the end in
// doubling steps: new frames overlap only the last few of a long list, whose frames are in cache,
// while a binary search from the middle would touch a cold frame at every step.
template <typename T, typename Less>
T* UpperBoundFromEnd(T* first, T* last, const T& value, Less less) {
    T* high = last;
    for (ptrdiff_t step = 1; high != first; step *= 2) {
        T* low = last - first > step ? last - step : first;
        if (!less(value, *low)) return std::upper_bound(low, high, value, less);
        high = low;
    }
    return first;
}

// Sorts the elements from `before` on, which did not follow the list's order, into the sorted
// list ahead of them, moving only the part they overlap. Returns where the list changed.
template <typename List, typename Less>
size_t SortInNew(List& list, size_t before, List& scratch, Less less) {
    std::sort(list.begin() + before, list.end(), less);
    if (before == 0 || before == list.size()) return before;
    auto* data = list.data();
    auto* from = UpperBoundFromEnd(data, data + before, data[before], less);
    MergeAdjacent(from, data + before, data + list.size(), scratch, less);
    return static_cast<size_t>(from - data);
}

// Merges each track's sorted new elements into the merged list in turn: the order of one sort of
// all of them, in time linear in the elements that the new ones overlap. Returns where it changed.
template <typename T, typename List, typename Less>
size_t MergeNew(const std::vector<frame_span_of<T>>& spans, List& merged, List& scratch, Less less) {
    if (merged.empty()) {
        size_t total = 0;
        for (const frame_span_of<T>& span : spans) total += span.second - span.first;
        merged.reserve(total);
    }
    size_t changed = merged.size();
    const frame_span_of<T>* first = nullptr;  // an empty list's first span, held for the two-span merge
    for (const frame_span_of<T>& span : spans) {
        if (span.first == span.second) continue;
        if (merged.empty() && first == nullptr) {
            first = &span;
            continue;
        }
        if (first != nullptr) {
            // Two sorted spans into the empty list, without a copy of either first.
            merged.resize((first->second - first->first) + (span.second - span.first));
            const T* x = first->first;
            const T* y = span.first;
            T* out = merged.data();
            MergeWhileBoth(x, first->second, y, span.second, out, less);
            out = std::copy(x, first->second, out);
            std::copy(y, span.second, out);
            first = nullptr;
            continue;
        }
        const size_t sorted = merged.size();
        merged.insert(merged.end(), span.first, span.second);
        T* data = merged.data();
        T* from = UpperBoundFromEnd(data, data + sorted, data[sorted], less);
        changed = std::min(changed, static_cast<size_t>(from - data));
        MergeAdjacent(from, data + sorted, data + merged.size(), scratch, less);
    }
    if (first != nullptr) {
        merged.insert(merged.end(), first->first, first->second);
    }
    return changed;
}

}  // namespace mp4parser
}  // namespace vexo
