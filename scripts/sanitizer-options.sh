# Sourced by the checked runs: any report ends the program with a failure.
# Leak checking is off: the leaks LeakSanitizer finds are in the uninstrumented
# system libraries (Qt's and fontconfig's caches kept until exit), not ours.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=0:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
