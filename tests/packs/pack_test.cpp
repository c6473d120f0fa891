/*
 * Follows pack manifests from JSON text to a Pack, then checks what is done with the result.
 * read_pack covers shape and types, in object or array form; load_pack_manifest adds acceptance
 * rules for format and file paths and puts its own prefix before reading errors. The remaining
 * tests cover which files a client takes, the JSON written for manual downloads, and a cache with
 * text keys. Expected error texts are compared whole, so a change of wording in the reader fails
 * here.
 */
#include "packs/pack.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json_write.h"

namespace quilm::packs {
namespace {

// A manifest around one file object (or array) given as JSON text.
std::string manifest_with_file(std::string_view file, std::string_view format = "1") {
  // fmt::format reads {{ and }} as literal braces; the two single pairs take format and file. The
  // file text is pasted between the brackets as it stands, so an empty text gives an empty list
  // and "{...},{...}" gives two files.
  return fmt::format(R"({{"format":{},"id":"p","name":"Pack","version":"1.0","minecraft":"1.21",)"
                     R"("loader":{{"name":"fabric","version":"0.16"}},"files":[{}]}})",
                     format, file);
}

TEST(ReadPack, MinimalFileTakesItsDefaults) {
  auto pack = read_pack(manifest_with_file(R"({"path":"mods/a.jar","name":"A","size":5,"sha512":"ab"})"));
  ASSERT_TRUE(pack.has_value()) << pack.error();
  ASSERT_EQ(pack->files.size(), 1u);
  const PackFile& f = pack->files[0];
  // side and optional are not in the text; they are filled in as "both" and false, which makes
  // this a file that a client takes.
  EXPECT_EQ(f, (PackFile{.path = "mods/a.jar", .name = "A", .side = "both", .optional = false, .size = 5, .sha512 = "ab"}));
  EXPECT_TRUE(is_client_file(f));
  EXPECT_FALSE(pack->bundle.has_value());
  EXPECT_EQ(pack->loader, (Loader{"fabric", "0.16"}));
}

// "ok", or the error text.
template <class T>
std::string outcome(const std::expected<T, std::string>& result) {
  return result ? "ok" : result.error();
}

TEST(ReadPack, RulesAndTheirTexts) {
  using R = std::string;
  const R ok = "ok";
  // Returns its text unchanged; it only marks the rows that expect an error, since outcome() gives
  // success and failure as one string.
  const auto fails = [](std::string text) { return text; };
  // Serves as the ninth element of a file array, so that case also shows an object nested in the
  // array form.
  const std::string full_cf = R"({"projectId":1,"fileId":2,"url":null,"page":"https://www.curseforge.com/x","distribution":true})";
  // The number rows stand on type limits: format is a u32, so 4294967296, one past its top, is
  // refused, while size takes 18446744073709551615, the top of a u64. One more no longer fits an
  // integer and is read as floating point, hence 18446744073709552000.0 in the text.
  struct Case {
    std::string name;
    std::string text;
    R expected;
  };
  // Array positions for a file are path, name, side, optional, size, sha512, sha1, modrinth,
  // curseforge. The last three may be absent, so six values read, five do not, and a tenth counts
  // as trailing characters. A source array needs its full length: 3 values for Modrinth, 5 for
  // CurseForge.
  const Case cases[] = {
      {"unknown keys skipped",
       manifest_with_file(R"({"path":"mods/a.jar","env":{"client":"required"},"name":"A","size":5,"sha512":"ab"})"), ok},
      {"duplicate key", manifest_with_file(R"({"path":"mods/a.jar","path":"mods/b.jar","name":"A","size":5,"sha512":"ab"})"),
       fails("duplicate field `path`")},
      {"first missing key in declared order", R"({"format":1,"files":[],"minecraft":"1"})", fails("missing field `id`")},
      {"missing sha512", manifest_with_file(R"({"path":"mods/a.jar","name":"A","size":5})"), fails("missing field `sha512`")},
      {"null loader",
       R"({"format":1,"id":"p","name":"P","version":"1","minecraft":"1","loader":null,"files":[]})",
       fails("invalid type: null, expected struct Loader")},
      {"null and absent sources alike",
       manifest_with_file(R"({"path":"mods/a.jar","name":"A","size":5,"sha512":"ab","modrinth":null,"curseforge":null,"sha1":null})"),
       ok},
      {"format 2 reads", manifest_with_file(R"({"path":"mods/a.jar","name":"A","size":5,"sha512":"ab"})", "2"), ok},
      {"format 4294967296", manifest_with_file("", "4294967296"),
       fails("invalid value: integer `4294967296`, expected u32")},
      {"format -1", manifest_with_file("", "-1"), fails("invalid value: integer `-1`, expected u32")},
      {"format 1.0", manifest_with_file("", "1.0"), fails("invalid type: floating point `1.0`, expected u32")},
      {"size at the top of u64",
       manifest_with_file(R"({"path":"mods/a.jar","name":"A","size":18446744073709551615,"sha512":"ab"})"), ok},
      {"size past u64",
       manifest_with_file(R"({"path":"mods/a.jar","name":"A","size":18446744073709551616,"sha512":"ab"})"),
       fails("invalid type: floating point `18446744073709552000.0`, expected u64")},
      {"curseforge without url",
       manifest_with_file(R"({"path":"mods/a.jar","name":"A","size":5,"sha512":"ab","curseforge":{"projectId":1,"fileId":2,"page":"p","distribution":false}})"),
       ok},
      {"curseforge without page",
       manifest_with_file(R"({"path":"mods/a.jar","name":"A","size":5,"sha512":"ab","curseforge":{"projectId":1,"fileId":2,"distribution":false}})"),
       fails("missing field `page`")},
      {"curseforge without distribution",
       manifest_with_file(R"({"path":"mods/a.jar","name":"A","size":5,"sha512":"ab","curseforge":{"projectId":1,"fileId":2,"page":"p"}})"),
       fails("missing field `distribution`")},
      {"file as an array of six", manifest_with_file(R"(["mods/a.jar","A","both",false,5,"ab"])"), ok},
      {"file as an array of nine", manifest_with_file(R"(["mods/a.jar","A","both",false,5,"ab",null,null,)" + full_cf + "]"), ok},
      {"file as an array of five", manifest_with_file(R"(["mods/a.jar","A","both",false,5])"),
       fails("invalid length 5, expected struct PackFile with 9 elements")},
      {"file as an array of ten", manifest_with_file(R"(["mods/a.jar","A","both",false,5,"ab",null,null,null,1])"),
       fails("trailing characters")},
      {"source arrays need every value",
       manifest_with_file(R"(["mods/a.jar","A","both",false,5,"ab",null,["p","v"]])"),
       fails("invalid length 2, expected struct ModrinthSource with 3 elements")},
      {"curseforge array of four", manifest_with_file(R"(["mods/a.jar","A","both",false,5,"ab",null,null,[1,2,null,"p"]])"),
       fails("invalid length 4, expected struct CurseForgeSource with 5 elements")},
      {"loader array of one", R"({"format":1,"id":"p","name":"P","version":"1","minecraft":"1","loader":["fabric"],"files":[]})",
       fails("invalid length 1, expected struct Loader with 2 elements")},
      {"bundle array may end after url", R"([1,"p","P","1","1",["fabric","1"],["https://github.com/b.zip"],[]])", ok},
      {"pack array of seven", R"([1,"p","P","1","1",["fabric","1"],null])",
       fails("invalid length 7, expected struct Pack with 8 elements")},
      {"pack as a string", R"("pack")", fails(R"(invalid type: string "pack", expected struct Pack)")},
      {"file as a number", manifest_with_file("5"), fails("invalid type: integer `5`, expected struct PackFile")},
      {"bundle as a boolean", R"({"format":1,"id":"p","name":"P","version":"1","minecraft":"1","loader":["f","1"],"bundle":true,"files":[]})",
       fails("invalid type: boolean `true`, expected struct Bundle")},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(read_pack(c.text)), c.expected) << c.name;
}

TEST(ReadPack, ArrayFormFillsTheSameRecord) {
  // The object leaves out bundle and the file's sha1 and curseforge. The array must hold null for
  // bundle and sha1, because later positions follow them, but may end before curseforge.
  auto from_object = read_pack(manifest_with_file(
      R"({"path":"mods/a.jar","name":"A","side":"client","optional":true,"size":5,"sha512":"ab","modrinth":{"project":"P","version":"V","url":"https://cdn.modrinth.com/a.jar"}})"));
  auto from_array = read_pack(
      R"([1,"p","Pack","1.0","1.21",["fabric","0.16"],null,[["mods/a.jar","A","client",true,5,"ab",null,["P","V","https://cdn.modrinth.com/a.jar"]]]])");
  ASSERT_TRUE(from_object.has_value()) << from_object.error();
  ASSERT_TRUE(from_array.has_value()) << from_array.error();
  EXPECT_EQ(*from_object, *from_array);
}

TEST(ClientFile, OnlyServerExactlyAndOptionalAreLeftOut) {
  // The side is compared with case, so "Server" does not exclude the file as "server" does.
  EXPECT_TRUE(is_client_file(PackFile{.side = "Server"}));
  EXPECT_TRUE(is_client_file(PackFile{.side = "client"}));
  EXPECT_FALSE(is_client_file(PackFile{.side = "server"}));
  EXPECT_FALSE(is_client_file(PackFile{.side = "both", .optional = true}));
}

TEST(LoadPackManifest, AcceptanceTexts) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Format 2 passes read_pack but is refused here. The path check also covers an optional server
  // file that no client would take, and with two bad paths the first in list order is named. The
  // final two rows show a syntax error and a missing key under the same prefix.
  const Case cases[] = {
      {manifest_with_file(R"({"path":"shaderpacks/s.zip","name":"S","size":5,"sha512":"ab"})"), "ok"},
      {manifest_with_file(R"({"path":"mods/a.jar","name":"A","size":5,"sha512":"ab"})", "2"),
       "Pack format 2 is not supported; update QUILM"},
      {manifest_with_file(R"({"path":"mods/../evil.jar","name":"E","optional":true,"side":"server","size":5,"sha512":"ab"})"),
       "Pack manifest has an unsafe path: mods/../evil.jar"},
      {manifest_with_file(R"({"path":"mods/ok.jar","name":"A","size":5,"sha512":"ab"},{"path":"config/x.txt","name":"B","size":5,"sha512":"ab"},{"path":"mods/","name":"C","size":5,"sha512":"ab"})"),
       "Pack manifest has an unsafe path: config/x.txt"},
      {"{", "Bad pack manifest: parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; "
            "expected string literal"},
      {R"({"format":1})", "Bad pack manifest: missing field `id`"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(load_pack_manifest(c.text)), c.expected) << c.text;
}

TEST(ManualDownloads, WrittenUnderTheirKey) {
  // The object is opened and closed around both calls, since write_manual_downloads adds a key and
  // its array to an object already begun. An empty list still writes its key, with [].
  base::json::Writer w;
  w.begin_object();
  write_manual_downloads(w, "manual", {{"Iris", "iris.jar", "https://modrinth.com/project/iris", "/h/.minecraft/mods"},
                                       {"Odd \"one\"", "", "", ""}});
  write_manual_downloads(w, "missing", {});
  w.end_object();
  EXPECT_EQ(w.take(),
            R"({"manual":[{"name":"Iris","fileName":"iris.jar","page":"https://modrinth.com/project/iris",)"
            R"("folder":"/h/.minecraft/mods"},{"name":"Odd \"one\"","fileName":"","page":"","folder":""}],"missing":[]})");
}

TEST(PackCache, StoresReplacesAndCopies) {
  // The cache keeps its packs between calls, so this check needs a key that nothing in the process
  // has stored before.
  EXPECT_FALSE(pack_cache_get("cache-test").has_value());
  pack_cache_store("cache-test", Pack{.format = 1, .id = "first"});
  // Same key again: the second pack takes the first one's place, and storing under cache-other
  // must not disturb it.
  pack_cache_store("cache-test", Pack{.format = 1, .id = "second"});
  pack_cache_store("cache-other", Pack{.format = 1, .id = "other"});
  auto got = pack_cache_get("cache-test");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->id, "second");
  // Changing the returned pack must leave the stored one alone, which the next get confirms.
  got->id = "changed";
  EXPECT_EQ(pack_cache_get("cache-test")->id, "second");
}

}  // namespace
}  // namespace quilm::packs
