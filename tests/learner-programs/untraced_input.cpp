// Standard input taken by functions the job does not read: getline after a
// scanf and after the last traced read, fread between two; and bytes put
// back by ungetc, the byte read and another.
#include <cstdio>
#include <cstdlib>

namespace {

void skip_line() {
    char* line = nullptr;
    std::size_t size = 0;
    getline(&line, &size, stdin);
    std::free(line);
}

}  // namespace

int main() {
    int number = 0;
    if (std::scanf("%d", &number) != 1) {
        return 1;
    }
    skip_line();
    int letter = std::getchar();
    std::ungetc(letter, stdin);
    letter = std::getchar();
    std::ungetc('z', stdin);
    letter = std::getchar();
    char block[4];
    const std::size_t got = std::fread(block, 1, sizeof block, stdin);
    char rest[16] = "";
    std::fgets(rest, sizeof rest, stdin);
    skip_line();
    std::printf("%d %c %.*s %s", number, letter, static_cast<int>(got), block, rest);
    return 0;
}
