// altio_names: a build-time tool that prints the names of vekalttrace's
// registries as one line of shell words, for the bash completion the build
// writes from completion/vekalttrace.bash.in. "formats" prints the format
// names in table order, "sorts" the sort method names and then the full
// names, exactly what --list-format and --list-sort list. Completing a
// command line then runs no command, and a format or sort method added to its
// table is offered by the next build.
//
// A name that is not a plain word (letters, digits, "_" and "-", not
// starting with "-") ends the tool with 1 and no output: written into a
// shell file it would be code, not a word.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "altio/altio_format.h"
#include "altio/altio_sort.h"

namespace {

bool plain_word(const std::string &name)
{
    if (name.empty() || name[0] == '-')
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// The lines a printer of the registry writes, headings ("[Name]") left out.
std::vector<std::string> printed_names(void (*print)(FILE *))
{
    std::vector<std::string> names;
    FILE *f = tmpfile();
    if (f == nullptr)
        return names;
    print(f);
    rewind(f);
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0] != '[')
            names.emplace_back(line);
    }
    fclose(f);
    return names;
}

struct list_row {
    const char *name;
    void (*print)(FILE *);
};

constexpr list_row LISTS[] = {
    {"formats", altio_print_output_formats},
    {"sorts", altio_print_sort_methods},
};

} // namespace

int main(int argc, char **argv)
{
    const list_row *list = nullptr;
    for (const auto &row : LISTS)
        if (argc == 2 && strcmp(argv[1], row.name) == 0)
            list = &row;
    if (list == nullptr) {
        fprintf(stderr, "usage: altio_names formats|sorts\n");
        return 2;
    }
    std::vector<std::string> names = printed_names(list->print);
    if (names.empty()) {
        fprintf(stderr, "altio_names: no %s listed\n", list->name);
        return 1;
    }
    std::string words;
    for (const auto &name : names) {
        if (!plain_word(name)) {
            fprintf(stderr, "altio_names: \"%s\" is not a plain word; refusing to write it into a shell file\n",
                    name.c_str());
            return 1;
        }
        words += (words.empty() ? "" : " ") + name;
    }
    printf("%s\n", words.c_str());
    return 0;
}
