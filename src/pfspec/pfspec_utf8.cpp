// Conversion of alert messages from the code page of the process locale to
// UTF-8, for the formats that write UTF-8.
//
// The conversion keeps the limits of its two-step form through UTF-16: a text
// that needs more than 2048 UTF-16 units with its terminator fails the first
// step, and a result that does not fit the destination with its NUL fails the
// second. It runs once per alert on exports of a million alerts, so it does
// the work in one pass: in a UTF-8 locale it validates and copies, otherwise
// it converts once with iconv into a work buffer large enough for any text
// within the first limit, and counts the UTF-16 units of the result. The
// iconv descriptor is kept while the codeset stays the same.
//
// A second, lossy form serves a page that must show every message whole: it
// refuses nothing for its content and writes U+FFFD for each ill-formed
// sequence, as a browser decoding the same bytes would.

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <strings.h>

#include "pfspec/pfspec.h"
#include "pfspec/pfspec_log.h"

namespace {

constexpr int WIDE_UNITS = 2048;
// UTF-8 bytes of the longest text within WIDE_UNITS units and the terminator:
// a unit of the basic plane takes at most 3 bytes, a surrogate pair (2 units)
// 4, so 3 bytes per unit bound it.
constexpr size_t WORK_BYTES = (WIDE_UNITS - 1) * 3 + 1;
constexpr size_t CODESET_SIZE = 64;

const iconv_t NO_ICONV = reinterpret_cast<iconv_t>(-1);

// The codeset the descriptor was opened for. Process-wide: the command has
// one thread.
struct Converter {
    char codeset[CODESET_SIZE] = {};
    bool plain_c = false;
    bool utf8 = false;
    iconv_t cd = NO_ICONV;

    Converter() = default;
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;
    ~Converter() { reset(); }
    void reset()
    {
        if (cd != NO_ICONV)
            iconv_close(cd);
        cd = NO_ICONV;
        codeset[0] = '\0';
        utf8 = false;
    }
};

Converter converter;

bool is_utf8_name(const char *codeset)
{
    return strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0;
}

// Brings the converter in line with the locale of the calling thread. The
// plain C or POSIX locale counts as UTF-8. False with errno when no
// descriptor can be opened for the codeset.
bool converter_select()
{
    const char *codeset = nl_langinfo(CODESET);
    if (codeset == nullptr)
        codeset = "";
    bool plain_c = false;
    if (strcmp(codeset, "ANSI_X3.4-1968") == 0) {
        const char *name = setlocale(LC_CTYPE, nullptr);
        plain_c = name != nullptr && (strcmp(name, "C") == 0 || strcmp(name, "POSIX") == 0);
    }
    if ((converter.utf8 || converter.cd != NO_ICONV) && converter.plain_c == plain_c &&
        strcmp(converter.codeset, codeset) == 0)
        return true;

    converter.reset();
    if (strlen(codeset) >= CODESET_SIZE) {
        errno = EINVAL;
        return false;
    }
    if (!plain_c && !is_utf8_name(codeset)) {
        converter.cd = iconv_open("UTF-8", codeset);
        if (converter.cd == NO_ICONV)
            return false;
    } else {
        converter.utf8 = true;
    }
    memcpy(converter.codeset, codeset, strlen(codeset) + 1);
    converter.plain_c = plain_c;
    return true;
}

// Bytes of one well-formed UTF-8 sequence starting at p, or, when p starts
// an ill-formed one, the negated length of its maximal subpart (the lead
// byte and the continuation bytes that could still have completed it; at
// least 1). One U+FFFD per maximal subpart is what the WHATWG decoder writes,
// so the page reads as the same bytes would in a browser. Never reads past
// the NUL, which fails every continuation test.
int utf8_sequence(const unsigned char *p)
{
    unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    int extra;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        extra = 2;
        if (c == 0xE0)
            lo = 0xA0;
        else if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        extra = 3;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i <= extra; ++i) {
        unsigned char b = p[i];
        bool ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok)
            return -i;
    }
    return extra + 1;
}

// Checks that src is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF) of at most WIDE_UNITS - 1 UTF-16 units. Stores its
// length in bytes. False with errno EILSEQ or E2BIG otherwise; a long text is
// rejected without being read to its end.
bool utf8_check(const char *src, size_t &len)
{
    const auto *p = reinterpret_cast<const unsigned char *>(src);
    int units = 0;
    while (*p != 0) {
        int n = utf8_sequence(p);
        if (n < 0) {
            errno = EILSEQ;
            return false;
        }
        units += n == 4 ? 2 : 1;
        if (units > WIDE_UNITS - 1) {
            errno = E2BIG;
            return false;
        }
        p += n;
    }
    len = static_cast<size_t>(p - reinterpret_cast<const unsigned char *>(src));
    return true;
}

// UTF-16 units of a well-formed UTF-8 text of len bytes.
int utf16_units(const char *text, size_t len)
{
    int units = 0;
    for (size_t i = 0; i < len; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) != 0x80)
            units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

// Converts src with the converter's descriptor into work. Stores the length
// of the result. False with errno when src is not valid in the codeset or
// needs more than WIDE_UNITS - 1 units.
bool iconv_to_utf8(const char *src, char *work, size_t &len)
{
    iconv(converter.cd, nullptr, nullptr, nullptr, nullptr);
    char *in = const_cast<char *>(src);
    size_t in_left = strlen(src);
    char *out = work;
    size_t out_left = WORK_BYTES - 1;
    if (iconv(converter.cd, &in, &in_left, &out, &out_left) == static_cast<size_t>(-1))
        return false;
    // Codesets with shift states may have a closing sequence to write.
    if (iconv(converter.cd, nullptr, nullptr, &out, &out_left) == static_cast<size_t>(-1))
        return false;
    len = static_cast<size_t>(out - work);
    if (utf16_units(work, len) > WIDE_UNITS - 1) {
        errno = E2BIG;
        return false;
    }
    return true;
}

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";
constexpr size_t REPLACEMENT_LEN = sizeof REPLACEMENT - 1;

// A bounded output of the lossy conversion: bytes go in only whole, so
// that a cut never splits a character.
struct lossy_out {
    char *dst;
    size_t room;  // bytes left before the place of the NUL
    size_t len = 0;
    bool cut = false;

    bool put(const char *bytes, size_t n)
    {
        if (cut || n > room - len) {
            cut = true;
            return false;
        }
        memcpy(dst + len, bytes, n);
        len += n;
        return true;
    }
};

// Copies the well-formed sequences of src and one U+FFFD per ill-formed one.
void utf8_repair(const char *src, lossy_out &out)
{
    const auto *p = reinterpret_cast<const unsigned char *>(src);
    while (*p != 0) {
        // Runs of well-formed bytes are copied in one piece.
        const unsigned char *run = p;
        int n = 0;
        while (*p != 0 && (n = utf8_sequence(p)) > 0)
            p += n;
        if (p > run && !out.put(reinterpret_cast<const char *>(run), static_cast<size_t>(p - run))) {
            // Keep the whole characters of the run that still fit.
            out.cut = false;
            for (const unsigned char *q = run; q < p; q += utf8_sequence(q)) {
                if (!out.put(reinterpret_cast<const char *>(q), static_cast<size_t>(utf8_sequence(q))))
                    break;
            }
            out.cut = true;
            return;
        }
        if (*p == 0)
            return;
        if (!out.put(REPLACEMENT, REPLACEMENT_LEN))
            return;
        p += -n;  // the ill-formed part the run stopped at
    }
}

// Converts src with the converter's descriptor straight into out, writing
// U+FFFD for each byte the codeset does not accept and for a sequence cut
// off by the end of the text.
void iconv_repair(const char *src, lossy_out &out)
{
    iconv(converter.cd, nullptr, nullptr, nullptr, nullptr);
    char *in = const_cast<char *>(src);
    size_t in_left = strlen(src);
    while (in_left > 0) {
        char *o = out.dst + out.len;
        size_t o_left = out.room - out.len;
        size_t r = iconv(converter.cd, &in, &in_left, &o, &o_left);
        int err = errno;
        out.len = static_cast<size_t>(o - out.dst);
        if (r != static_cast<size_t>(-1))
            break;
        if (err == E2BIG) {
            out.cut = true;
            return;
        }
        if (!out.put(REPLACEMENT, REPLACEMENT_LEN))
            return;
        if (err != EILSEQ)
            break;  // EINVAL: the text ends inside a sequence
        ++in;
        --in_left;
        iconv(converter.cd, nullptr, nullptr, nullptr, nullptr);
    }
    // Codesets with shift states may have a closing sequence to write.
    char *o = out.dst + out.len;
    size_t o_left = out.room - out.len;
    if (iconv(converter.cd, nullptr, nullptr, &o, &o_left) == static_cast<size_t>(-1))
        out.cut = true;
    else
        out.len = static_cast<size_t>(o - out.dst);
}

} // namespace

// Invalid UTF-8 in a UTF-8 locale is invalid in the codeset too. The failure
// lines name the two conversion steps as the command's trace log documents
// them, after the calls of the system it was first written for.
int pfspec_get_utf8msg_from_ansimsg(char *dst, size_t size, const char *src)
{
    if (dst == nullptr || src == nullptr)
        return PFSPEC_UTF8_MISSING;

    char work[WORK_BYTES];
    const char *result = src;
    size_t len = 0;
    bool ok = converter_select();
    if (ok)
        ok = converter.utf8 ? utf8_check(src, len) : iconv_to_utf8(src, work, len);
    if (!ok) {
        int err = errno;
        if (size > 0)
            dst[0] = '\0';
        PF_LOG_LIMITED("1st MultiByteToWideChar", VEKLOG_ERROR, "1st MultiByteToWideChar(%s, %d) failed(%d)", src,
                       WIDE_UNITS, err);
        return PFSPEC_UTF8_FIRST;
    }
    if (!converter.utf8)
        result = work;

    if (len >= size) {
        if (size > 0)
            dst[0] = '\0';
        int shown = size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
        PF_LOG_LIMITED("2nd WideCharToMultiByte", VEKLOG_ERROR, "2nd WideCharToMultiByte(%s, %d) failed(%d)", src,
                       shown, E2BIG);
        return PFSPEC_UTF8_SECOND;
    }
    memcpy(dst, result, len);
    dst[len] = '\0';
    return PFSPEC_UTF8_OK;
}

// The lossy form: never refuses a text for its content, so a page can show
// every message whole. Each ill-formed sequence becomes U+FFFD; a codeset
// with no converter is read as UTF-8 (result 2), so ASCII still passes. A
// result that does not fit is cut after the last whole character (result 3).
int pfspec_get_utf8msg_lossy_from_ansimsg(char *dst, size_t size, const char *src)
{
    if (dst == nullptr || src == nullptr || size == 0)
        return 1;
    lossy_out out{dst, size - 1};
    bool selected = converter_select();
    if (selected && !converter.utf8)
        iconv_repair(src, out);
    else
        utf8_repair(src, out);
    dst[out.len] = '\0';
    if (out.cut)
        return 3;
    return selected ? 0 : 2;
}

// A codeset with no converter counts as UTF-8 here too, as the lossy form
// then reads the texts as UTF-8.
bool pfspec_codeset_is_utf8() { return !converter_select() || converter.utf8; }
