/*
 * Checks how lists of game archives are read from a server's JSON body or a local folder, and
 * which way of patches is planned from an installed revision to the newest one. Most tests build a
 * body with ServerList, load it into TVXBundles, then compare the count, the latest bundle of a
 * branch, or the file names in a TVXPatchChain. File names carry the versions: r102 is a full
 * build, a link from 0 to 102, r100-r101 is a patch from 100 to 101, and wip marks the unstable
 * branch. The list stays alive while a chain planned over it is read, since the chain hands out
 * pointers to bundles.
 */
#include "TestSupport.h"
#include "VX_Bundles.h"
#include "VX_Release.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace {

// A mistyped literal raises nothing: fromJson then gives a null document and object() an empty
// object, so the case fails on blank fields instead of a parse error.
QJsonObject ObjectOf(const char* aJson) {
  return QJsonDocument::fromJson(QByteArray(aJson)).object();
}

// A server list body: one entry per name, each sized 1000 unless given.
QString ServerList(const std::vector<QString>& aNames, const std::vector<int>& aSizes = {}) {
  // Sizes go with names by position: two names with the sizes {5} give 5 and 1000. A 0 in aSizes
  // is written as 0 and does not fall back to 1000.
  QJsonArray entries;
  for (size_t i = 0; i < aNames.size(); ++i)
    entries.append(QJsonObject{{"name", aNames[i]},
                               {"size", i < aSizes.size() ? aSizes[i] : 1000},
                               {"url", "https://files.example/" + aNames[i]}});
  return QString::fromUtf8(QJsonDocument(entries).toJson());
}

} // namespace

// A field that is missing or of the wrong type falls back by itself, to an empty text or 0, and
// the rest of the entry is still read. The version comes from the name without its extension, so
// "r1.r2.zip" is read as "r1.r2", from 1 to 2, while "readme" gives the blank version. The size
// limit is met from both sides: 9007199254740992 is 2^53 and kept, 18014398509481984 is 2^54 and
// gives 0.
TEST(VXBundles, ServerEntryFields) {
  const struct {
    const char* json;
    const char* filename;
    int64_t size;
    const char* url;
    TVXGameVersion version;
  } cases[] = {
      {R"({"name":"Fernvale Alpha r12345.zip","size":1048576,"url":"https://f.example/a.zip"})",
       "Fernvale Alpha r12345.zip", 1048576, "https://f.example/a.zip",
       Version(0, 12345, gbStable)},
      {R"({"name":"Fernvale Alpha wip r100-r101.zip","url":"u","extra":[1]})",
       "Fernvale Alpha wip r100-r101.zip", 0, "u", Version(100, 101, gbUnstable)},
      {R"({"name":"readme.zip","size":5})", "readme.zip", 5, "", TVXGameVersion()},
      // Only the last point starts the extension; a name without one stays whole.
      {R"({"name":"r1.r2.zip"})", "r1.r2.zip", 0, "", Version(1, 2, gbStable)},
      {R"({"name":"build r7"})", "build r7", 0, "", Version(0, 7, gbStable)},
      {R"({"size":2147483647})", "", 2147483647, "", TVXGameVersion()},
      {R"({"size":-2147483648})", "", -2147483648, "", TVXGameVersion()},
      // Whole numbers up to 2^53 are exact in JSON and taken; anything else
      // gives 0, never a rounded or wrapped value.
      {R"({"size":2147483648})", "", 2147483648, "", TVXGameVersion()},
      {R"({"size":6442450944})", "", 6442450944, "", TVXGameVersion()},
      {R"({"size":9007199254740992})", "", 9007199254740992, "", TVXGameVersion()},
      {R"({"size":18014398509481984})", "", 0, "", TVXGameVersion()},
      {R"({"size":1e30})", "", 0, "", TVXGameVersion()},
      {R"({"size":12.5})", "", 0, "", TVXGameVersion()},
      {R"({"size":"1234"})", "", 0, "", TVXGameVersion()},
      {R"({"size":null,"name":5,"url":true})", "", 0, "", TVXGameVersion()},
  };
  for (const auto& c : cases) {
    const TVXBundle bundle = TVXBundle::CreateFromJson(ObjectOf(c.json));
    EXPECT_EQ(bundle.Location, blServer) << c.json;
    EXPECT_EQ(bundle.Filename.toStdString(), c.filename) << c.json;
    EXPECT_EQ(bundle.Size, c.size) << c.json;
    EXPECT_EQ(bundle.Url2.toStdString(), c.url) << c.json;
    EXPECT_EQ(bundle.Version, c.version) << c.json;
  }
}

// These are the same values that an entry with unreadable fields ends up with in
// ServerEntryFields.
TEST(VXBundles, BlankBundle) {
  const TVXBundle bundle;
  EXPECT_EQ(bundle.Location, blServer);
  EXPECT_TRUE(bundle.Filename.isEmpty());
  EXPECT_TRUE(bundle.Url2.isEmpty());
  EXPECT_EQ(bundle.Size, 0);
  EXPECT_EQ(bundle.Version, TVXGameVersion());
}

// The same body loaded twice has to leave 2 bundles, not 4. An empty array is a valid body that
// clears the list, unlike the empty text in BadBodies, which raises an error.
TEST(VXBundles, LoadReplacesContent) {
  TVXBundles bundles;
  const QString body = ServerList({"Fernvale Alpha r1.zip", "Fernvale Alpha r2.zip"});
  bundles.LoadFromJsonString(body);
  bundles.LoadFromJsonString(body);
  EXPECT_EQ(bundles.Count(), 2);
  bundles.LoadFromJsonString("[]");
  EXPECT_EQ(bundles.Count(), 0);
}

TEST(VXBundles, BadBodies) {
  const struct {
    const char* body;
    int countAfter;
  } cases[] = {
      {"not json", 0},
      {"", 0},
      {R"({"name":"Fernvale Alpha r1.zip"})", 0},
      {"[{\"name\":\"Fernvale Alpha r1.zip\"}", 0},
      // The bundles before a bad element stay.
      {R"([{"name":"Fernvale Alpha r1.zip"},{"name":"Fernvale Alpha r2.zip"},5,{"name":"x"}])", 2},
      {R"([[]])", 0},
  };
  for (const auto& c : cases) {
    TVXBundles bundles;
    // Something is loaded first so that a count of 0 proves the old content is gone even when the
    // new body fails.
    bundles.LoadFromJsonString(ServerList({"Fernvale Alpha r9.zip"}));
    const QString error = ErrorTextOf([&] { bundles.LoadFromJsonString(c.body); });
    EXPECT_FALSE(error.isEmpty()) << c.body;
    EXPECT_EQ(bundles.Count(), c.countAfter) << c.body;
    // The names kept in these cases are all stable, so a latest stable bundle has to exist exactly
    // when the count is above 0. This also shows that r9 cannot be found any more.
    EXPECT_EQ(bundles.FindLatestVersion(gbStable) != nullptr, c.countAfter > 0) << c.body;
  }
}

// Lists beyond the limits are refused with their reason; the bundles before
// an entry that breaks one stay, as for any bad element.
TEST(VXBundles, HostileListsAreRefusedAtTheirLimits) {
  // Joins aCount copies with commas, so repeated("0", 3) gives 0,0,0. The first copy is taken
  // without a check, so aCount has to be at least 1.
  const auto repeated = [](const QByteArray& aItem, qsizetype aCount) {
    QByteArray items = aItem;
    for (qsizetype i = 1; i < aCount; ++i)
      items += ',' + aItem;
    return items;
  };
  // In the case of the long name this entry stands on both sides of the bad one: a count of 1
  // shows that the one before it stays and the one after it is not taken.
  const QByteArray entry = R"({"name":"Fernvale Alpha r1.zip"})";
  // Bodies lie past a limit or, for the accepted ones, at or under it. 17 << 20 is 17825792 bytes,
  // above the 16777216 allowed. The 100 brackets inside a string would pass the 64 levels if they
  // were counted, and the escaped quote between them must not be taken for the end of the string.
  const struct {
    const char* name;
    QByteArray body;
    QString error;
    int countAfter;
  } cases[] = {
      {"a million entries", '[' + repeated("{}", 1000000) + ']',
       "File list with more than 100000 entries", 0},
      {"one entry too many", '[' + repeated("{}", 100001) + ']',
       "File list with more than 100000 entries", 0},
      {"a million values in one entry", "[{\"x\":[" + repeated("0", 1000001) + "]}]",
       "File list with more than 1000000 values", 0},
      {"nested a million deep", QByteArray(1000000, '[') + QByteArray(1000000, ']'),
       "File list nested deeper than 64 levels", 0},
      {"a string of 17 MiB", "[{\"name\":\"" + QByteArray(17 << 20, 'n') + "\"}]",
       "File list larger than 16777216 bytes", 0},
      {"brackets inside strings do not count",
       "[{\"name\":\"" + QByteArray(100, '[') + "\\\"" + QByteArray(100, '{') + "\"}]", "", 1},
      {"a name of 4097 characters",
       '[' + entry + R"(,{"name":")" + QByteArray(4097, 'n') + R"("},)" + entry + ']',
       "Name or URL longer than 4096 characters at index 1", 1},
      {"a URL of 4097 characters", '[' + entry + R"(,{"url":")" + QByteArray(4097, 'u') + "\"}]",
       "Name or URL longer than 4096 characters at index 1", 1},
      {"4096 characters are taken", R"([{"url":")" + QByteArray(4096, 'u') + "\"}]", "", 1},
  };
  for (const auto& c : cases) {
    TVXBundles bundles;
    // Accepted bodies expect "", which equals the null QString that ErrorTextOf returns when
    // nothing was raised.
    EXPECT_EQ(ErrorTextOf([&] { bundles.LoadFromJsonString(QString::fromUtf8(c.body)); }), c.error)
        << c.name;
    EXPECT_EQ(bundles.Count(), c.countAfter) << c.name;
  }
}

// Only the first file counts: its extension matches in spite of the capitals. The others each fail
// for one reason: not an archive, ".zip" not at the end, inside a subfolder, or a folder itself.
TEST(VXBundles, LocalArchivesOfFolder) {
  TTestGameFolder folder;
  folder.WriteFile("Fernvale Alpha wip r100-r101.ZIP", QByteArray(1234, 'x'));
  folder.WriteFile("notes.txt", "r500");
  folder.WriteFile("Fernvale Alpha r500.zip.bak", "x");
  folder.WriteFile("sub/Fernvale Alpha r600.zip", "x");
  ASSERT_TRUE(QDir(folder.Path()).mkdir("Fernvale Alpha r700.zip"));

  // Both spellings of the folder have to give the same Url2, with a single slash before the file
  // name.
  for (const QString& path : {folder.Path(), folder.Path() + "/"}) {
    TVXBundles bundles;
    bundles.AppendFromLocal(path);
    ASSERT_EQ(bundles.Count(), 1) << path.toStdString();
    const TVXBundle* bundle = bundles.FindLatestVersion(gbUnstable);
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->Location, blLocal);
    EXPECT_EQ(bundle->Filename, "Fernvale Alpha wip r100-r101.ZIP");
    EXPECT_EQ(bundle->Url2, folder.Path() + "/Fernvale Alpha wip r100-r101.ZIP");
    EXPECT_EQ(bundle->Size, 1234);
    EXPECT_EQ(bundle->Version, Version(100, 101, gbUnstable));
    EXPECT_EQ(bundles.FindLatestVersion(gbStable), nullptr);
  }
}

// One server bundle plus two local archives appended twice makes 5: appending neither clears the
// list nor drops duplicates.
TEST(VXBundles, AppendAddsToContent) {
  TTestGameFolder folder;
  folder.WriteFile("Fernvale Alpha r5.zip", "x");
  folder.WriteFile("Fernvale Alpha r4-r5.Zip", "x");
  TVXBundles bundles;
  bundles.LoadFromJsonString(ServerList({"Fernvale Alpha r3.zip"}));
  bundles.AppendFromLocal(folder.Path());
  bundles.AppendFromLocal(folder.Path());
  EXPECT_EQ(bundles.Count(), 5);
}

// "r5" in the content of a text file is no version. With no bundles the search gives null for
// gbUnknown too, not a blank bundle.
TEST(VXBundles, FolderWithoutArchives) {
  TTestGameFolder folder;
  folder.WriteFile("readme.txt", "r5");
  TVXBundles bundles;
  bundles.LoadFromJsonString("[]");
  bundles.AppendFromLocal(folder.Path());
  EXPECT_EQ(bundles.Count(), 0);
  for (TVXGameBranch branch : {gbUnknown, gbStable, gbUnstable})
    EXPECT_EQ(bundles.FindLatestVersion(branch), nullptr);
}

// r12345 is both on the server and in the folder, and the one added first is returned. The order
// of calls matters: LoadFromJsonString replaces the content, so it has to run before
// AppendFromLocal. Listing r12000 first shows that the search compares revisions and does not just
// take the first bundle.
TEST(VXBundles, LatestVersionFirstWinsOnTies) {
  TTestGameFolder folder;
  folder.WriteFile("Fernvale Alpha r12345.zip", "x");
  TVXBundles bundles;
  bundles.LoadFromJsonString(
      ServerList({"Fernvale Alpha r12000.zip", "Fernvale Alpha r12345.zip", "readme.zip"}));
  bundles.AppendFromLocal(folder.Path());
  const TVXBundle* latest = bundles.FindLatestVersion(gbStable);
  ASSERT_NE(latest, nullptr);
  EXPECT_EQ(latest->Location, blServer);
  EXPECT_EQ(latest->Version.VersionTo, 12345);
  EXPECT_EQ(bundles.FindLatestVersion(gbUnstable), nullptr);
  // An unreadable name has the branch gbUnknown like any other bundle.
  const TVXBundle* unknown = bundles.FindLatestVersion(gbUnknown);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->Filename, "readme.zip");
}

// The revision a bundle leads to decides, whether it is a full build or a patch: 103 beats 102.
// The wip r200 is higher still but belongs to the other branch.
TEST(VXBundles, PatchCanBeLatest) {
  TVXBundles bundles;
  bundles.LoadFromJsonString(
      ServerList({"Fernvale Alpha r100.zip", "Fernvale Alpha r102.zip",
                  "Fernvale Alpha r102-r103.zip", "Fernvale Alpha wip r200.zip"}));
  const TVXBundle* latest = bundles.FindLatestVersion(gbStable);
  ASSERT_NE(latest, nullptr);
  EXPECT_EQ(latest->Filename, "Fernvale Alpha r102-r103.zip");
}

// One planning over server bundles named as given (sized 1000 unless given);
// the chain is listed by file name.
struct TChainCase {
  const char* name;
  TVXGameBranch branch;
  // Where the way has to start. With 0 a full build is an ordinary first link, as it leads from 0.
  int32_t installed;
  std::vector<QString> list;
  // For pcNeedFullVersion the chain holds just the newest bundle of the branch, even if that is
  // itself a patch.
  TVXPatchChainType type;
  std::vector<QString> chain;
  // Matched with list by position; the default lets cases where sizes do not matter leave it out.
  std::vector<int> sizes = {};
};

TEST(VXBundlesPatchChain, Planning) {
  // The names starting with a are full builds, so they fit no player above revision 0; the rest
  // are patches, and w is the only unstable one.
  const QString a102 = "Fernvale Alpha r102.zip";
  const QString a103 = "Fernvale Alpha r103.zip";
  const QString a101 = "Fernvale Alpha r101.zip";
  const QString b = "Fernvale Alpha r100-r101.zip";
  const QString c = "Fernvale Alpha r101-r102.zip";
  const QString w = "Fernvale Alpha wip r102-r103.zip";
  const QString y = "Fernvale Alpha r100-r102.zip";
  const QString z = "Fernvale Alpha r102-r103.zip";
  // The same file name as c, used in the cases where r101 is the full build.
  const QString p = "Fernvale Alpha r101-r102.zip";
  // The target is the highest revision that the branch's bundles lead to, and the way with the
  // smallest sum of sizes wins. The direct patch at 1500 beats 1000 + 1000, but at 2500 it loses;
  // at 1000 against 500 + 500 the single link wins the tie. In "cycle" the way runs 100, 101 and
  // back to 100, never reaches 102, and so the full build is needed.
  const TChainCase cases[] = {
      {"patches in list order", gbStable, 100, {a102, b, c}, pcCanPatch, {b, c}},
      {"short chain", gbStable, 100, {a102, b}, pcNeedFullVersion, {a102}},
      // The first link from r100 leads nowhere; another way does.
      {"dead end passed by", gbStable, 100, {a103, b, y, z}, pcCanPatch, {y, z}},
      // A stable player never takes a wip patch, however it fits.
      {"wip link past the target", gbStable, 100, {a102, b, c, w}, pcCanPatch, {b, c}},
      {"cheaper wip way left out",
       gbStable,
       100,
       {a102, b, c, "Fernvale Alpha wip r100-r102.zip"},
       pcCanPatch,
       {b, c},
       {1000, 1000, 1000, 1}},
      // Two ways to r102: the direct patch or the chain, whichever fetches less.
      {"direct patch cheaper than the chain",
       gbStable,
       100,
       {a102, b, c, y},
       pcCanPatch,
       {y},
       {5000, 1000, 1000, 1500}},
      {"chain cheaper than the direct patch",
       gbStable,
       100,
       {a102, y, b, c},
       pcCanPatch,
       {b, c},
       {5000, 2500, 1000, 1000}},
      {"equal sizes: fewer links",
       gbStable,
       100,
       {a102, b, c, y},
       pcCanPatch,
       {y},
       {5000, 500, 500, 1000}},
      // A size the list does not give (0) may be anything: that link is taken
      // only where nothing else leads.
      {"unknown size last",
       gbStable,
       100,
       {a102, y, b, c},
       pcCanPatch,
       {b, c},
       {5000, 0, 1000, 1000}},
      {"unknown size where it is the only way",
       gbStable,
       100,
       {a102, y},
       pcCanPatch,
       {y},
       {5000, 0}},
      {"patches only", gbStable, 100, {b, c}, pcCanPatch, {b, c}},
      {"newest is a patch", gbStable, 100, {a101, p}, pcNeedFullVersion, {p}},
      {"up to date", gbStable, 102, {a102, b, c}, pcNoUpdateNeeded, {}},
      {"newer than the list", gbStable, 105, {a102}, pcNoUpdateNeeded, {}},
      {"unknown branch", gbUnknown, 100, {a102, b, c}, pcUnknownVersion, {}},
      {"no bundle of the branch",
       gbStable,
       100,
       {"Fernvale Alpha wip r200.zip"},
       pcUnknownVersion,
       {}},
      {"unstable installed",
       gbUnstable,
       102,
       {a103, "Fernvale Alpha wip r102-r103.zip"},
       pcCanPatch,
       {"Fernvale Alpha wip r102-r103.zip"}},
      {"full build from revision 0", gbStable, 0, {a101, p}, pcCanPatch, {a101, p}},
      // Links back to a revision already in the chain end the search.
      {"cycle",
       gbStable,
       100,
       {a102, b, "Fernvale Alpha r101-r100.zip"},
       pcNeedFullVersion,
       {a102}},
      {"patch onto itself",
       gbStable,
       100,
       {a101, "Fernvale Alpha r100-r100.zip", b},
       pcCanPatch,
       {b}},
      // The plan ends where the target is reached.
      {"cycle through the target",
       gbStable,
       100,
       {a103, "Fernvale Alpha r100-r103.zip", "Fernvale Alpha r103-r101.zip",
        "Fernvale Alpha r101-r103.zip"},
       pcCanPatch,
       {"Fernvale Alpha r100-r103.zip"}},
  };
  for (const auto& test : cases) {
    TVXBundles bundles;
    bundles.LoadFromJsonString(ServerList(test.list, test.sizes));
    TVXPatchChain chain;
    chain.TryToAssemble(test.branch, test.installed, &bundles);
    EXPECT_EQ(chain.ChainType(), test.type) << test.name;
    std::vector<QString> names;
    for (const TVXBundle* bundle : chain)
      names.push_back(bundle->Filename);
    // Compares the order as well: each link has to start where the one before it ends.
    EXPECT_EQ(names, test.chain) << test.name;
  }
}

// Signed planning takes the cheapest way too, by the sizes the release signs.
TEST(VXBundlesPatchChain, SignedPlanningTakesTheCheapestWay) {
  const QString one = "Fernvale Alpha r103-r104.zip";
  const QString two = "Fernvale Alpha r104-r105.zip";
  const QString direct = "Fernvale Alpha r103-r105.zip";
  const struct {
    // The other way costs 1000 + 1000 = 2000, so 1500 makes the direct patch cheaper and 2500
    // makes it dearer.
    int64_t directSize;
    std::vector<QString> chain;
  } cases[] = {{1500, {direct}}, {2500, {one, two}}};
  for (const auto& c : cases) {
    TVXReleaseDocument release;
    release.Archives = {{"Fernvale Alpha r105.7z", 9000, {}},
                        {one, 1000, {}},
                        {two, 1000, {}},
                        {direct, c.directSize, {}}};
    // Derived from Archives, so it has to come after they are filled in.
    release.Targets = ReleaseTargetsOf(release.Archives);
    TVXBundles bundles;
    // The sizes agree with those in the release. The full build r105.7z is left out here and
    // stands only in the release.
    bundles.LoadFromJsonString(
        ServerList({one, two, direct}, {1000, 1000, static_cast<int>(c.directSize)}));
    TVXPatchChain chain;
    EXPECT_EQ(chain.TryToAssembleSigned(gbStable, 103, release, bundles), QString());
    EXPECT_EQ(chain.ChainType(), pcCanPatch);
    std::vector<QString> names;
    for (const TVXBundle* bundle : chain)
      names.push_back(bundle->Filename);
    EXPECT_EQ(names, c.chain) << c.directSize;
  }
}

// The longest list taken, as one chain of patches listed newest first: it is
// loaded and planned whole (planning looks up each link's start once).
TEST(VXBundlesPatchChain, ChainThroughTheLongestList) {
  std::vector<QString> names;
  // Runs from r99999-r100000 down to r0-r1, which makes 100000 names, the most that a list may
  // hold. Newest first is the hard order: a search from the front for each of the links would take
  // about 5 billion steps.
  for (int to = 100000; to >= 1; --to)
    names.push_back(QStringLiteral("Fernvale Alpha r%1-r%2.zip").arg(to - 1).arg(to));
  // Replaces r0-r1, so the count stays at 100000 and the target stays r100000.
  names.back() = QStringLiteral("Fernvale Alpha r100000.zip");
  TVXBundles bundles;
  bundles.LoadFromJsonString(ServerList(names));
  ASSERT_EQ(bundles.Count(), 100000);
  TVXPatchChain chain;
  chain.TryToAssemble(gbStable, 1, &bundles);
  EXPECT_EQ(chain.ChainType(), pcCanPatch);
  // One link for each step from 1 to 100000.
  EXPECT_EQ(chain.Count(), 99999);
}

// The same patch is offered twice. The local copy has 1 byte against the server's 1000, yet the
// server's is expected, so size does not decide between two bundles with the same start and end.
TEST(VXBundlesPatchChain, ServerPatchBeforeLocalOne) {
  TTestGameFolder folder;
  folder.WriteFile("Fernvale Alpha r100-r101.zip", "x");
  TVXBundles bundles;
  bundles.LoadFromJsonString(
      ServerList({"Fernvale Alpha r101.zip", "Fernvale Alpha r100-r101.zip"}));
  bundles.AppendFromLocal(folder.Path());
  TVXPatchChain chain;
  chain.TryToAssemble(gbStable, 100, &bundles);
  // These two have to stop the test, because at(0) needs a link to be there.
  ASSERT_EQ(chain.ChainType(), pcCanPatch);
  ASSERT_EQ(chain.Count(), 1);
  EXPECT_EQ(chain.at(0)->Location, blServer);
}

// A chain that was never planned reports pcNoUpdateNeeded, so the type says something only after a
// planning. A null list gives pcServerError, but an unknown branch is reported ahead of it.
TEST(VXBundlesPatchChain, WithoutList) {
  TVXPatchChain chain;
  EXPECT_EQ(chain.ChainType(), pcNoUpdateNeeded);
  EXPECT_EQ(chain.Count(), 0);
  chain.TryToAssemble(gbStable, 100, nullptr);
  EXPECT_EQ(chain.ChainType(), pcServerError);
  chain.TryToAssemble(gbUnknown, 100, nullptr);
  EXPECT_EQ(chain.ChainType(), pcUnknownVersion);
}

// One chain object is planned again and again, and links from the run before must not stay. Both
// ways out without links are checked: nothing to update, and no list.
TEST(VXBundlesPatchChain, EachPlanningStartsEmpty) {
  TVXBundles bundles;
  bundles.LoadFromJsonString(ServerList(
      {"Fernvale Alpha r102.zip", "Fernvale Alpha r100-r101.zip", "Fernvale Alpha r101-r102.zip"}));
  TVXPatchChain chain;
  chain.TryToAssemble(gbStable, 100, &bundles);
  ASSERT_EQ(chain.Count(), 2);
  chain.TryToAssemble(gbStable, 102, &bundles);
  EXPECT_EQ(chain.ChainType(), pcNoUpdateNeeded);
  EXPECT_EQ(chain.Count(), 0);
  // Fills the chain with its two links again, so that the next call has something to clear.
  chain.TryToAssemble(gbStable, 100, &bundles);
  chain.TryToAssemble(gbStable, 100, nullptr);
  EXPECT_EQ(chain.Count(), 0);
}

// Links are joined by "\r\n" with none after the last, and an empty chain gives an empty text.
// Sizes are rounded in steps of 1000: 45678 gives 46kb, where 1024 would give 45kb.
TEST(VXBundlesPatchChain, ChainAsText) {
  TVXBundles bundles;
  bundles.LoadFromJsonString(ServerList(
      {"Fernvale Alpha r102.zip", "Fernvale Alpha r100-r101.zip", "Fernvale Alpha r101-r102.zip"},
      {3000000, 800, 45678}));
  TVXPatchChain chain;
  EXPECT_EQ(chain.GetChainAsString(), "");
  chain.TryToAssemble(gbStable, 100, &bundles);
  EXPECT_EQ(chain.GetChainAsString(), "100 -> 101 (800b)\r\n101 -> 102 (46kb)");
  // No patch starts at 99, so the chain is the full build alone, shown as starting from 0 and not
  // from the installed revision.
  chain.TryToAssemble(gbStable, 99, &bundles);
  EXPECT_EQ(chain.ChainType(), pcNeedFullVersion);
  EXPECT_EQ(chain.GetChainAsString(), "0 -> 102 (3mb)");
}
