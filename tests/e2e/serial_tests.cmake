# Tests run alone (see CMakeLists.txt).
set_tests_properties(RemoteListBounds.AHundredThousandTasksKeepMemoryDiskAndClientsBounded PROPERTIES RUN_SERIAL TRUE)
