// Compile-time checks of the constant tables that drive dispatch (formats,
// options, library steps, result codes): a table's size comes from its
// rows, and these say in a static_assert what a count never could, that no
// two rows share an id or a name and that no row was left empty. Header
// only; nothing here runs at run time.
#pragma once

#include <cstddef>
#include <iterator>

// Two texts equal, ASCII letter case ignored; null equals only null.
constexpr bool base_table_same_name(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    for (;; ++a, ++b) {
        char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a - 'A' + 'a') : *a;
        char y = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b - 'A' + 'a') : *b;
        if (x != y)
            return false;
        if (x == '\0')
            return true;
    }
}

// True when no two rows of rows give equal keys (key(row), compared with ==).
template <class Rows, class Key> constexpr bool base_table_unique(const Rows &rows, Key key)
{
    const size_t n = std::size(rows);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j)
            if (key(rows[i]) == key(rows[j]))
                return false;
    return true;
}

// True when no two rows have the same name (name(row)), letter case ignored,
// as the lookups compare them.
template <class Rows, class Name> constexpr bool base_table_unique_names(const Rows &rows, Name name)
{
    const size_t n = std::size(rows);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j)
            if (base_table_same_name(name(rows[i]), name(rows[j])))
                return false;
    return true;
}

// True when the table has rows and each passes filled(row): a row a
// designated initializer or a too-long array left zeroed has null texts
// and functions, which filled tells.
template <class Rows, class Filled> constexpr bool base_table_filled(const Rows &rows, Filled filled)
{
    if (std::size(rows) == 0)
        return false;
    for (const auto &row : rows)
        if (!filled(row))
            return false;
    return true;
}
