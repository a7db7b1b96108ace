/*
 * Checks how FindDemand counts, across captured queries, devices whose hardware IDs find no line
 * in the catalog for their platform key, and how the report prints as text and JSON. One capture
 * is written from the query lists, the catalogs are loaded from a generated set, and the report is
 * built twice, with a top-ID limit of 50 and then of 1.
 */
#include "tools/catalog/Demand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IndexTestSupport.h"
#include "ReplayFixture.h"
#include "index/CodePage.h"

namespace catalog {
namespace {

TEST(Demand, CountsGroupsNoIndexLineAnswersAsATable) {
  idx::test::TempDir dir("demand");
  idx::Catalogs catalogs;
  catalogs.LoadAll(test::WriteSet(dir, "set", test::Rollout::kNone), idx::CodePage("GBK"));
  // Each list starts with a platform key; then each device is a "name=date" line followed by its
  // hardware IDs, and an empty entry separates devices.
  const std::vector<idx::TextList> queries = {
      {u"7x64", u"Webcam=2018/01/01", u"USB\\VID_046D&PID_0825&REV_0010",
       u"USB\\VID_046D&PID_0825",                          // unknown
       u"", u"Old NIC=2030/01/01", u"PCI\\VEN_100&DEV_0",  // known, already as new: not demand
       u"", u"Reader=", u"USB\\VID_0BDA&PID_0129", u"PCI\\VEN_101&DEV_1",  // one ID known: not demand
       u"", u"Only a name=2018/01/01",                                     // no hardware ID
       u"", u"Cam again=2018/01/01", u"usb\\vid_046d&pid_0825&rev_0010"},  // the first one, another case
      {u"7x64", u"Reader=2018/01/01", u"USB\\VID_0BDA&PID_0129"},
      {u"7x64", u"Webcam=2018/01/01", u"USB\\VID_046D&PID_0825&REV_0010"},
      {u"8x64", u"Tablet=2018/01/01", u"HID\\VID_056A&PID_0302"},
      {u"bogus", u"x=1", u"PCI\\VEN_1"},
  };
  const std::string capture = dir.Write("capture", test::CaptureOf(queries));
  const DemandReport r = FindDemand({capture}, catalogs, 50);
  EXPECT_EQ(r.queries, 5);
  EXPECT_EQ(r.otherKeys, 1);
  // A device with no hardware ID is not counted, so 7x64 has 6 devices (5, 1 and 1). The 4 with no
  // line are both Webcams, Cam again and the lone Reader of the second query. The upper- and
  // lower-case IDs merge into one row of 3, shown as first seen. The "bogus" query counts in
  // queries but only as otherKeys.
  EXPECT_EQ(FormatDemandReport(r), (std::vector<std::string>{
                                       "7x64: 3 queries, 4 of 6 devices with no index line, 2 distinct first "
                                       "hardware IDs",
                                       "  devices  hardware ID",
                                       "        3  USB\\VID_046D&PID_0825&REV_0010",
                                       "        1  USB\\VID_0BDA&PID_0129",
                                       "8x64: 1 query, 1 of 1 devices with no index line, 1 distinct first "
                                       "hardware IDs",
                                       "  devices  hardware ID",
                                       "        1  HID\\VID_056A&PID_0302",
                                       "1 query with a key that selects no catalog",
                                   }));
  // With a limit of 1, the platform at index 2 keeps only its largest row, the ID that 3 devices
  // share.
  const DemandReport top1 = FindDemand({capture}, catalogs, 1);
  ASSERT_EQ(top1.platforms[2].top.size(), 1u);
  EXPECT_EQ(top1.platforms[2].top[0].devices, 3);
  // In JSON, each backslash of the ID is escaped, so the row is written with a doubled backslash.
  EXPECT_NE(DemandReportJson(r, "set").find("{\"id\":\"USB\\\\VID_046D&PID_0825&REV_0010\",\"devices\":3}"),
            std::string::npos);
}

}  // namespace
}  // namespace catalog
