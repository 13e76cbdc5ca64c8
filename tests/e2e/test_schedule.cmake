# How CTest schedules the whole-process tests; read after the discovered tests are defined.

# Tests run alone (see CMakeLists.txt).
set_tests_properties(RemoteListBounds.AHundredThousandTasksKeepMemoryDiskAndClientsBounded PROPERTIES RUN_SERIAL TRUE)
# A hundred sessions taking 4,000 progress events a second from the sanitized agent and engine:
# beside other tests the engine itself runs short of CPU, which is not what the test is about.
set_tests_properties(ProgressFanout.AHundredSubscribersWithASlowReaderNeverMakeTheEngineDropTheLink PROPERTIES RUN_SERIAL TRUE)

# The longest tests start first (CTest runs the costliest first; a run's own timings, once there are
# any, take over): in the order of their numbers they came last, and the run ended with a few of
# them going on side by side while the other places stood empty. The two that run alone lead, so
# they wait for nothing. The costs are seconds measured on two cores. (The tests added in
# CMakeLists.txt are defined after this file is read: theirs are set there.)
set_tests_properties(ProgressFanout.AHundredSubscribersWithASlowReaderNeverMakeTheEngineDropTheLink PROPERTIES COST 1000)
set_tests_properties(RemoteListBounds.AHundredThousandTasksKeepMemoryDiskAndClientsBounded PROPERTIES COST 999)
foreach(timed
    "ListenerLimits.ThirteenThousandUnansweredEngineCallsAreEachAnsweredInBoundedMemory 99"
    "LinkMethods.ADevicePairedAgainAfterItsRemovalExchangesAfresh 46"
    "AgentMethods.WithoutADisplayTheAgentSaysSoAndQuitsOnceIdleAfterTheDesktopUiLeaves 34"
    "CurlRelease.TheAgentClosesLibcurlWhenIdleAndLoadsItAgainForTheNextRequest 32"
    "RemoteServiceProcess.ADeviceTakenOfflineWaitsThirtySeconds 31"
    "SupportBundle.ServerModeSendsSixHundredMegabytesOfLogsInFlatMemoryOneExportAtATime 23"
    "RemoteServiceProcess.SignInPresenceReconnectAndSignOut 21"
    "CloudNotifyProcess.AFailingBatchIsSentFourTimesThenDropped 17"
    "CloudClientProcess.AHungRequestIsCutAtTheRequestLimit 16"
    "UpdateInstall.ANewProgramThatCannotStartIsRolledBackAndTheFailureRecorded 15"
    "SupportBundle.TrayExportHoldsEveryEntryInOrderWithSecretsTakenOut 14"
    "CloudNotifyProcess.CdnConfigurationAndSamplesPassThroughTheAgent 14"
    "UpdateInstall.AnUnsafePackageIsRefusedAndTheFolderStaysAsItWas 13"
    "JsonRpcMachinery.ARequestOfTooManyCallsOrTooLongAReplyIsRefusedAsAWhole 12"
    "UpdateInstall.ASwapKilledHalfWayIsUndoneByTheNextStartOfEitherProgram 11"
    "ListenerLoad.HalfSentBridgeFramesHoldLittleAndAStalledFrameEndsItsConnection 11"
    "Analytics.AfterTenSecondsInstalledThenActiveWithOneSessionIdAndTheMarkers 11"
    "Doctor.AnEngineThatKeepsFailingAtLaunchShowsItsLastErrorLines 10")
  separate_arguments(timed)
  list(GET timed 0 test)
  list(GET timed 1 cost)
  set_tests_properties(${test} PROPERTIES COST ${cost})
endforeach()
