// One export from open to commit or abort, as the unit tests of the export
// (test_pfspec_export.cpp, test_pfspec_export_core.cpp) run it: what each
// step returned and said. Header only, for the Windows unit tests too.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "pfspec/pfspec.h"

namespace vektest {

struct ExportOutcome {
    int open = -1;
    int commit = -1;
    bool replaced = false;
    std::string call;
    int error = 0;
    std::string reason;
};

// Exports text to path from start to end: commit, or abort when asked;
// while_open (when set) runs with the text written and the export open.
inline ExportOutcome export_text(const std::string &path, const std::string &text, unsigned flags = 0,
                                 bool abort = false, const std::function<void()> &while_open = {})
{
    ExportOutcome o;
    pfspec_export_status st;
    pfspec_export *exp = nullptr;
    o.open = pfspec_export_open(path.c_str(), flags, &exp, &st);
    o.call = st.call;
    o.error = st.error;
    o.reason = st.reason;
    if (o.open != PFSPEC_EXPORT_OK) {
        EXPECT_EQ(exp, nullptr);
        return o;
    }
    o.replaced = pfspec_export_replaces(exp);
    fputs(text.c_str(), pfspec_export_stream(exp));
    if (while_open)
        while_open();
    if (abort) {
        pfspec_export_abort(exp);
        return o;
    }
    o.commit = pfspec_export_commit(exp, &st);
    o.call = st.call;
    o.error = st.error;
    return o;
}

} // namespace vektest
