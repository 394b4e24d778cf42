// The static parts of the html page: the skeleton with its @@name@@
// markers, the style sheet and the script, kept as real files under
// src/altio/html/ and embedded at build time (cmake/embed_html.cmake).
// Only the html writer and its tests include it.
#pragma once

#include <cstddef>

struct altio_html_asset {
    const unsigned char *data;  // size bytes, then a NUL
    size_t size;
};

extern const altio_html_asset altio_html_page;
extern const altio_html_asset altio_html_css;
extern const altio_html_asset altio_html_js;
// The Content-Security-Policy sources of the style sheet and the script:
// "sha256-" and the base64 of the digest of their exact bytes.
extern const char altio_html_css_hash[];
extern const char altio_html_js_hash[];
