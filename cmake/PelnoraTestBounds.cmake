# Bounds on test runs. Qt 5.15's watchdog misses the start of a data row or
# test function that follows another at once, and then times on from the
# earlier one: QTEST_FUNCTION_TIMEOUT bounds a whole run of a QtTest program,
# so that a long run of quick functions ends as "Test function timed out".
# ctest's TIMEOUT is the one bound; the watchdog's is set beyond it.

# pelnora_test_timeout(<seconds> <tests...>): ctest's TIMEOUT for each test,
# and QtTest's watchdog a minute beyond it, in place of an earlier one. Call
# it after the tests' ENVIRONMENT is set: it adds to it.
function(pelnora_test_timeout seconds)
    math(EXPR watchdog_ms "(${seconds} + 60) * 1000")
    foreach(test IN LISTS ARGN)
        get_test_property(${test} ENVIRONMENT environment)
        if(NOT environment)
            set(environment "")
        endif()
        list(FILTER environment EXCLUDE REGEX "^QTEST_FUNCTION_TIMEOUT=")
        list(APPEND environment "QTEST_FUNCTION_TIMEOUT=${watchdog_ms}")
        set_tests_properties(${test} PROPERTIES TIMEOUT ${seconds} ENVIRONMENT "${environment}")
    endforeach()
endfunction()

# pelnora_add_test_bounds_check(): a test that every QtTest program of this
# build has its watchdog beyond ctest's TIMEOUT.
function(pelnora_add_test_bounds_check)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    # The interpreter's path, not its imported target: a target would run
    # under the cross-compiling emulator.
    add_test(NAME qtest_bounds
        COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/harness/qtest_bounds.py
                ${CMAKE_CTEST_COMMAND} ${PROJECT_BINARY_DIR})
    set_tests_properties(qtest_bounds PROPERTIES TIMEOUT 120)
endfunction()
