// Output that is markup: a page that shows the road must show it as text,
// in the bytes, the arguments and the calls alike, and run none of it.
#include <vemla/vemla.hpp>

namespace {
const char markup[] = "</script><script>window.injected=1</script><img src=x onerror=\"window.injected=2\">";
}  // namespace

int main() {
    vemla::operand = markup;
    vemla::print_str();
    vemla::print_newline();
    vemla::print_string("<b>&amp;</b>");
    vemla::operand = '<';
    vemla::print_char();
    vemla::print_newline();
    return 0;
}
