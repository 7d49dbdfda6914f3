# The soak in small: ten loggers for two minutes under random faults from a
# fixed seed; the full one (50 loggers, 10 minutes) is scripts/soak.py alone.
add_test(NAME soak.short
  COMMAND ${LW_SANDBOX} ${LW_PYTHON} ${PROJECT_SOURCE_DIR}/scripts/soak.py
    --binary $<TARGET_FILE:loggerwatch> --duration 120 --loggers 10 --seed 1
    --report ${CMAKE_CURRENT_BINARY_DIR}/soak-short-report.txt)
set_tests_properties(soak.short PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 400
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
