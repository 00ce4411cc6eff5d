/*
 * Gives each concurrent map and set a fixed integer id and proves at compile time that no two ids
 * are equal. The constants are listed again in one array, a constexpr function compares the
 * entries pair by pair, and a static assertion turns a clash into a build error. The check sees
 * just what the array holds, so a new id has to be written in both places.
 */
#pragma once

// Ids of the agent's concurrent maps and sets, given to their constructors.
// They name a collection in its statistics record, so each one is used by
// exactly one collection.
namespace CollectionIds {

// Maps.
constexpr int kClassBytesBatchInfos = 290;
constexpr int kDotnetDeploymentNames = 500;
constexpr int kActiveHits = 540;
constexpr int kReqInvKeyIndexes = 280;
// Maps and sets draw from one number range: here 460 and 462 are maps while 461, 463 and 464 are
// sets. Look through both groups before taking a free number.
constexpr int kFilteredHitsKeysByHash = 460;
constexpr int kFilteredHitsCounts = 462;
constexpr int kRozHitStatsCounts = 383;
constexpr int kHitStatsBinders = 12;
constexpr int kHitStatsKeysByContext = 10;
constexpr int kHitStatsContextsByKey = 13;
constexpr int kTinyKeyData = 340;
constexpr int kClassSenderBytes = 251;
constexpr int kClassSenderScmRefs = 253;
constexpr int kLogFaceData = 360;
constexpr int kMetricClients = 230;
constexpr int kMetricData = 231;
constexpr int kMetricContexts = 232;
constexpr int kSourceAttachScmRefs = 1100;
constexpr int kAodiEntries = 440;
constexpr int kSettingsUpdateEntries = 430;

// Sets.
constexpr int kAgentContexts = 240;
constexpr int kDazorirEntries = 451;
constexpr int kDiagLoggerFirst = 390;
constexpr int kDiagLoggerSecond = 391;
constexpr int kRozHitStatsFirst = 381;
constexpr int kRozHitStatsSecond = 382;
constexpr int kZazovizoEntries = 450;
constexpr int kExceptionHandlerClasses = 202;
constexpr int kReqInvKeys = 281;
constexpr int kFilteredHitsKeys = 463;
constexpr int kFilteredHitsThreads = 461;
constexpr int kFilteredHitsCounters = 464;
constexpr int kClassSenderKeys = 252;
constexpr int kFailedStorageEntries = 420;

// An id missing from this array still compiles but escapes the check below. The order of entries
// does not matter.
constexpr int kAll[] = {
    kClassBytesBatchInfos,
    kDotnetDeploymentNames,
    kActiveHits,
    kReqInvKeyIndexes,
    kFilteredHitsKeysByHash,
    kFilteredHitsCounts,
    kRozHitStatsCounts,
    kHitStatsBinders,
    kHitStatsKeysByContext,
    kHitStatsContextsByKey,
    kTinyKeyData,
    kClassSenderBytes,
    kClassSenderScmRefs,
    kLogFaceData,
    kMetricClients,
    kMetricData,
    kMetricContexts,
    kSourceAttachScmRefs,
    kAodiEntries,
    kSettingsUpdateEntries,
    kAgentContexts,
    kDazorirEntries,
    kDiagLoggerFirst,
    kDiagLoggerSecond,
    kRozHitStatsFirst,
    kRozHitStatsSecond,
    kZazovizoEntries,
    kExceptionHandlerClasses,
    kReqInvKeys,
    kFilteredHitsKeys,
    kFilteredHitsThreads,
    kFilteredHitsCounters,
    kClassSenderKeys,
    kFailedStorageEntries,
};

constexpr bool allDistinct() {
  constexpr int count = sizeof(kAll) / sizeof(kAll[0]);
  for (int i = 0; i < count; ++i) {
    // Starting at i + 1 keeps an entry from being compared with itself, which would report a clash
    // for any list.
    for (int j = i + 1; j < count; ++j) {
      if (kAll[i] == kAll[j]) return false;
    }
  }
  return true;
}
static_assert(allDistinct(), "two collections share an id");

}  // namespace CollectionIds
