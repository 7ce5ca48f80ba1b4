# Sourced by the checked runs: any report, leaks at exit included, ends the
# program with a failure.
# strndup is left alone: with strict string checks it flags the X keyboard
# library's lawful strndup of an unterminated buffer when the window opens on X.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:strict_string_checks=1:check_initialization_order=1:intercept_strndup=0"
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lsan-suppressions.txt"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
