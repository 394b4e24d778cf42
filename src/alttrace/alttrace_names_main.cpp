// alttrace_names: a build-time tool that prints the names of vekalttrace's
// options, from the parser's own table, as one line of shell words for the
// bash completion the build writes from completion/vekalttrace.bash.in.
// Completing a command line then runs no command, and an option added to the
// table is offered by the next build. (altio_names does the same for the
// format and sort names of the pipeline's registries.)
//
// A name that is not an option word ("-" or "--", a letter, then letters,
// digits and "-") ends the tool with 1 and no output: written into a shell
// file it would be code, not a word.

#include <cstdio>
#include <cstring>
#include <string>

#include "alttrace/alttrace_getopt.h"

namespace {

bool option_word(const char *name)
{
    const char *p = name + (strncmp(name, "--", 2) == 0 ? 2 : name[0] == '-' ? 1 : 0);
    if (p == name || !((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')))
        return false;
    return strspn(p, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") == strlen(p);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 || strcmp(argv[1], "options") != 0) {
        fprintf(stderr, "usage: alttrace_names options\n");
        return 2;
    }
    std::string words;
    for (const alttrace_option &o : alttrace_options()) {
        if (!option_word(o.name)) {
            fprintf(stderr, "alttrace_names: \"%s\" is not an option word; refusing to write it into a shell file\n",
                    o.name);
            return 1;
        }
        words += (words.empty() ? "" : " ") + std::string(o.name);
    }
    if (words.empty()) {
        fprintf(stderr, "alttrace_names: no option listed\n");
        return 1;
    }
    printf("%s\n", words.c_str());
    return 0;
}
