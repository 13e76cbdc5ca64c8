# How CTest schedules the whole-process tests; read after the discovered tests are defined.

# Tests run alone (see CMakeLists.txt).
set_tests_properties(RemoteListBounds.AHundredThousandTasksKeepMemoryDiskAndClientsBounded PROPERTIES RUN_SERIAL TRUE)
# A hundred sessions taking 4,000 progress events a second from the sanitized agent and engine:
# beside other tests the engine itself runs short of CPU, which is not what the test is about.
set_tests_properties(ProgressFanout.AHundredSubscribersWithASlowReaderNeverMakeTheEngineDropTheLink PROPERTIES RUN_SERIAL TRUE)

# The longest tests start first (CTest runs the costliest first; a run's own timings, once there are
# any, take over): in the order of their numbers they came last, and the two that run alone waited
# for the 100-second one to end while the other places stood empty. The two that run alone lead, so
# they wait for nothing. After them, a test that mostly waits (on timers, children, peers) takes
# turns with one that keeps a core busy, so that the first places are not all held by waiting tests
# while the cores stand idle, as they were when the tests went strictly by length. The costs rank;
# they are not the tests' seconds. (The tests added in CMakeLists.txt are defined after this file is
# read: theirs are set there.)
set_tests_properties(ProgressFanout.AHundredSubscribersWithASlowReaderNeverMakeTheEngineDropTheLink PROPERTIES COST 1000)
set_tests_properties(RemoteListBounds.AHundredThousandTasksKeepMemoryDiskAndClientsBounded PROPERTIES COST 999)
set(cost 900)
foreach(test
    ListenerLimits.ThirteenThousandUnansweredEngineCallsAreEachAnsweredInBoundedMemory
    LogDownload.AClientReadingBelowTheFloorIsCutAndTheTurnGoesToTheNext
    SupportBundle.ServerModeSendsSixHundredMegabytesOfLogsInFlatMemoryOneExportAtATime
    LogCollection.AStreamedLogIsCutOnlyWhereNoMatchRunsAcross
    SupportBundle.TrayExportHoldsEveryEntryInOrderWithSecretsTakenOut
    LinkMethods.ADevicePairedAgainAfterItsRemovalExchangesAfresh
    RuntimeStart.AnEngineThatStopsReadingAndSoNeverAnswersAPingKeepsItsLink
    UpdateInstall.AnUnsafePackageIsRefusedAndTheFolderStaysAsItWas
    AgentMethods.WithoutADisplayTheAgentSaysSoAndQuitsOnceIdleAfterTheDesktopUiLeaves
    HostileClients.TaskListsAskedForAllAtOnceAreBuiltInBoundedMemory
    JsonRpcMachinery.ARequestOfTooManyCallsOrTooLongAReplyIsRefusedAsAWhole
    CurlRelease.TheAgentClosesLibcurlWhenIdleAndLoadsItAgainForTheNextRequest
    HostileClients.BridgeConnectionsAndSessionsAreCappedWithinTheDescriptorsKeptForProvenWork
    UpdateInstall.ASwapKilledHalfWayIsUndoneByTheNextStartOfEitherProgram
    RemoteServiceProcess.ADeviceTakenOfflineWaitsThirtySeconds
    RemoteDispatchRules.DispatchesPastTheListBoundAreAcceptedOrReportedFailedNeverLeftPending
    Analytics.SwitchedOffByTheEnvironmentOrThePreferencesNothingIsSentOrMade
    UpdateInstall.ANewProgramThatDoesNotConfirmItsStartGivesWayToThePreviousOneInTheSameProcess
    RemoteServiceProcess.SignInPresenceReconnectAndSignOut
    ReadmeReference.TheEnvironmentTableNamesEveryVariableTheProgramReads
    UpdateInstall.ANewProgramThatCannotStartIsRolledBackAndTheFailureRecorded
    ReadmeReference.EveryListedRouteAnswersAsListed
    CloudNotifyProcess.AFailingBatchIsSentFourTimesThenDropped
    LogDownload.AClientThatHangsUpWhileTheArchiveIsWrittenGivesTheTurnBack
    CloudClientProcess.AHungRequestIsCutAtTheRequestLimit
    HttpClientTest.TheReadLimitCutsAStalledDownloadButNotATricklingOne
    CloudNotifyProcess.CdnConfigurationAndSamplesPassThroughTheAgent
    UpdateDesktop.ANewAppThatDoesNotConfirmItsStartGivesWayToThePreviousOne
    CaptureHardening.ASessionThatLagsGetsTheLatestPendingListOnly
    HostileClients.BodiesInFlightShareOneBudgetAndABodyBelowTheFloorRateIsCut
    ListenerLoad.HalfSentBridgeFramesHoldLittleAndAStalledFrameEndsItsConnection
    GatewayResults.LongInputsDecodeBackToEveryByte
    LinkMethods.TheServedRequestRecordGrowsWithWhatIsAddedAndADamagedOneFailsClosed
    Analytics.AfterTenSecondsInstalledThenActiveWithOneSessionIdAndTheMarkers
    Doctor.AnEngineThatKeepsFailingAtLaunchShowsItsLastErrorLines
)
  set_tests_properties(${test} PROPERTIES COST ${cost})
  math(EXPR cost "${cost} - 10")
endforeach()
