# The options of every build CI makes, from its environment (scripts/test and the extra steps
# that build source this): sets the array build_options.
#
# LT_DEBUG_INFO=-g1 (CI sets it) keeps line tables only: file:line in sanitizer reports and
# stacks, for less compile time than full debug information.
build_options=()
if [ -n "${LT_DEBUG_INFO:-}" ]; then
    build_options=(-DCMAKE_C_FLAGS_DEBUG="$LT_DEBUG_INFO" -DCMAKE_CXX_FLAGS_DEBUG="$LT_DEBUG_INFO")
fi
# LT_UNITY_BUILD=ON (CI sets it) compiles each module's sources in batches: a build from scratch
# takes far less time, a rebuild after a small change more. Given either way, so a build folder
# follows the setting of the run.
build_options+=(-DCMAKE_UNITY_BUILD="${LT_UNITY_BUILD:-OFF}")
