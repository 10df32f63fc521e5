/*
 * Assertion helpers for the dataset tests: EXPECT_RAISES runs a statement, records a failure if it
 * returns normally, and compares the caught exception's what() text exactly. Exceptions of other
 * types are not caught and leave the test.
 */
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "DataSet/UnitDataSet.h"

// Expects the statement to raise exception type E with exactly the given text.
#define EXPECT_RAISES(E, statement, text)                      \
  do {                                                         \
    try {                                                      \
      statement;                                               \
      ADD_FAILURE() << "no exception from: " #statement;       \
    } catch (const E& e) {                                     \
      EXPECT_EQ(std::string(e.what()), std::string(text));     \
    }                                                          \
  } while (0)

// Shorthand for the dataset library's own exception type, which most checks below expect.
#define EXPECT_DS_ERROR(statement, text) EXPECT_RAISES(kvt::EDatasetException, statement, text)
