# Tests run alone (see CMakeLists.txt).
set_tests_properties(RemoteListBounds.AHundredThousandTasksKeepMemoryDiskAndClientsBounded PROPERTIES RUN_SERIAL TRUE)
# A hundred sessions taking 4,000 progress events a second from the sanitized agent and engine:
# beside other tests the engine itself runs short of CPU, which is not what the test is about.
set_tests_properties(ProgressFanout.AHundredSubscribersWithASlowReaderNeverMakeTheEngineDropTheLink PROPERTIES RUN_SERIAL TRUE)
