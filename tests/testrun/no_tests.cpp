// A test program that has no tests, and says so (qv_test's NO_TESTS): its run passes.
