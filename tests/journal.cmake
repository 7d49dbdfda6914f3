# The events' journal entries and their catalog.
lw_add_gtest(journal_test SOURCES unit/journal_test.cpp)
target_compile_definitions(journal_test PRIVATE LW_CATALOG="${PROJECT_SOURCE_DIR}/packaging/loggerwatch.catalog")
