// The shipped program's icon and version block, read back the way the system reads them:
// the version functions of version.dll, the resource functions on the program loaded as a
// data file, and the icon functions of user32 (the images are also drawn to check that
// they show the picture). None of this code shares anything with what wrote the resources.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#ifndef QVEL_SHIPPED_EXE
#error "QVEL_SHIPPED_EXE must name the program under test (resources/CMakeLists.txt sets it)"
#endif

namespace {

// Used as the language for every FindResourceExW lookup and as the first half of the expected
// translation pair.
constexpr WORD kEnglishUnitedStates = 0x0409;
constexpr WORD kUtf16CodePage = 1200;

// One expected image, in the group's order: side in pixels, colour count as the group stores it (0
// from 8 bits up), bit depth, byte size of the RT_ICON resource, and its id.
struct IconEntry {
    int size;
    BYTE colourCount;
    WORD bitCount;
    DWORD bytes;
    WORD id;
};

// The icon group as it must be stored, in order.
constexpr IconEntry kIcons[] = {
    {32, 16, 4, 744, 2},     {16, 16, 4, 296, 3},    {48, 0, 8, 3752, 4},    {32, 0, 8, 2216, 5},
    {16, 0, 8, 1384, 6},     {256, 0, 32, 23634, 7}, {128, 0, 32, 67624, 8}, {64, 0, 32, 16936, 9},
    {48, 0, 32, 9640, 10},   {40, 0, 32, 6760, 11},  {32, 0, 32, 4264, 12},  {24, 0, 32, 2440, 13},
    {20, 0, 32, 1720, 14},   {16, 0, 32, 1128, 15},
};

#pragma pack(push, 2)
// Packed to 2 so the header is 6 bytes and each entry 14, with no padding, so memcpy from the raw
// group bytes lines up with the fields.
struct GroupHeader {
    WORD reserved;
    WORD type;
    WORD count;
};
// Without the packing, the WORD after the DWORD would be padded and the entry would grow to 16
// bytes. Width and height hold the side modulo 256.
struct GroupEntry {
    BYTE width;
    BYTE height;
    BYTE colourCount;
    BYTE reserved;
    WORD planes;
    WORD bitCount;
    DWORD bytesInResource;
    WORD id;
};
#pragma pack(pop)
// The group size check relies on these sizes: 6 + 14 × 14 = 202 bytes for the fourteen images.
static_assert(sizeof(GroupHeader) == 6 && sizeof(GroupEntry) == 14);

// These deleters let unique_ptr own the Win32 handles. remove_pointer_t turns each pointer-typed
// handle into the element type unique_ptr wants.
struct ModuleFree {
    void operator()(HMODULE module) const { FreeLibrary(module); }
};
using UniqueModule = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleFree>;

struct IconDestroy {
    void operator()(HICON icon) const { DestroyIcon(icon); }
};
using UniqueIcon = std::unique_ptr<std::remove_pointer_t<HICON>, IconDestroy>;

// Takes HGDIOBJ, so the same deleter serves the HBITMAP values it is used with.
struct GdiDelete {
    void operator()(HGDIOBJ object) const { DeleteObject(object); }
};
using UniqueBitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, GdiDelete>;

struct DcDelete {
    void operator()(HDC dc) const { DeleteDC(dc); }
};
using UniqueDc = std::unique_ptr<std::remove_pointer_t<HDC>, DcDelete>;

// The build names the program by its UTF-8 path on this Linux host; Wine's drive Z: is the root.
std::wstring shippedExePath() {
    // The macro expands to a narrow string literal with a forward-slash host path.
    const std::string path = QVEL_SHIPPED_EXE;
    // The first call, with no output buffer, returns the wide length. The size is passed
    // explicitly, so no terminator is counted and the string gets no embedded zero.
    int length = MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(), length);
    // For example "/build/qvel.exe" becomes "Z:\build\qvel.exe".
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    return L"Z:" + wide;
}

// ---------------------------------------------------------------------------------------
// The version block through GetFileVersionInfoW and VerQueryValueW.

class VersionInfoTest : public testing::Test {
protected:
    // Reads the whole version block once for every test in the suite. A failed ASSERT here only
    // returns from this function, leaving data_ empty.
    static void SetUpTestSuite() {
        std::wstring path = shippedExePath();
        DWORD ignored = 0;
        DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
        ASSERT_NE(size, 0u) << "no version information in " << path << ", error " << GetLastError();
        data_.assign(size, 0);
        ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, data_.data()));
    }

    static void TearDownTestSuite() { data_.clear(); }

    // Makes each test fail on its own when the suite setup left data_ empty, rather than querying
    // an empty buffer.
    void SetUp() override { ASSERT_FALSE(data_.empty()) << "the version information could not be read"; }

    // The value under `subBlock` and its length as VerQueryValueW gives them, or null.
    static void* query(const std::wstring& subBlock, UINT* length) {
        // The returned pointer points into data_, so it stays valid only while data_ is not
        // reassigned or cleared.
        void* value = nullptr;
        *length = 0;
        if (!VerQueryValueW(data_.data(), subBlock.c_str(), &value, length)) {
            return nullptr;
        }
        return value;
    }

    // 040904B0 is language 0x0409 followed by code page 0x04B0, which is 1200, the same pair the
    // translation list must hold.
    static std::wstring stringPath(const wchar_t* key) { return std::wstring(L"\\StringFileInfo\\040904B0\\") + key; }

    static std::vector<BYTE> data_;
};

std::vector<BYTE> VersionInfoTest::data_;

TEST_F(VersionInfoTest, FixedInformationHoldsTheNumericVersions) {
    UINT length = 0;
    // The root sub-block "\" yields the fixed structure, and its length is counted in bytes.
    auto* fixed = static_cast<VS_FIXEDFILEINFO*>(query(L"\\", &length));
    ASSERT_NE(fixed, nullptr);
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwStrucVersion, 0x10000u);
    // 2018.6.9.0 for both versions.
    EXPECT_EQ(HIWORD(fixed->dwFileVersionMS), 2018);
    EXPECT_EQ(LOWORD(fixed->dwFileVersionMS), 6);
    EXPECT_EQ(HIWORD(fixed->dwFileVersionLS), 9);
    EXPECT_EQ(LOWORD(fixed->dwFileVersionLS), 0);
    // The product version must equal the file version in both halves.
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
    EXPECT_EQ(fixed->dwFileFlagsMask, 0x3Fu);
    EXPECT_EQ(fixed->dwFileFlags, 0u);
    EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
    EXPECT_EQ(fixed->dwFileSubtype, 0u);
    EXPECT_EQ(fixed->dwFileDateMS, 0u);
    EXPECT_EQ(fixed->dwFileDateLS, 0u);
}

// Only seven cases are listed; the eighth value, LegalCopyright, is checked on its own, because
// its text only has to contain "Company".
TEST_F(VersionInfoTest, StringTableHoldsTheEightValues) {
    struct Case {
        const wchar_t* key;
        const wchar_t* value;
    };
    const Case cases[] = {
        {L"Comments", L" "},  // one blank, not empty
        {L"CompanyName", L"Company"},
        {L"FileDescription", L"\u5feb\u901f\u6253\u5f00Quelvar"},
        {L"FileVersion", L"1.0.1"},  // the text versions differ from the numeric ones
        {L"OriginalFilename", L"qvel.exe"},
        {L"ProductName", L"Quelvar"},
        {L"ProductVersion", L"1.0.1"},
    };
    for (const Case& c : cases) {
        // The wide key is narrowed by truncating each character, which is enough for these ASCII
        // keys.
        SCOPED_TRACE(testing::Message() << "key " << std::string(c.key, c.key + wcslen(c.key)));
        UINT length = 0;
        auto* value = static_cast<const wchar_t*>(query(stringPath(c.key), &length));
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(std::wstring(value), std::wstring(c.value));
        // For string values the length is counted in characters, so the one-blank Comments value
        // must report 2.
        EXPECT_EQ(length, wcslen(c.value) + 1) << "length in characters with the terminating zero";
    }
}

TEST_F(VersionInfoTest, LegalNoticeNamesTheCompany) {
    UINT length = 0;
    auto* value = static_cast<const wchar_t*>(query(stringPath(L"LegalCopyright"), &length));
    ASSERT_NE(value, nullptr);
    EXPECT_NE(std::wstring(value).find(L"Company"), std::wstring::npos);
    EXPECT_EQ(length, wcslen(value) + 1);
}

TEST_F(VersionInfoTest, KeysOutsideTheTableAreAbsent) {
    // "Comment" is a near miss of "Comments", so this checks that lookup wants the exact name.
    for (const wchar_t* key : {L"InternalName", L"LegalTrademarks", L"PrivateBuild", L"SpecialBuild", L"Comment"}) {
        UINT length = 0;
        EXPECT_EQ(query(stringPath(key), &length), nullptr) << std::string(key, key + wcslen(key));
    }
    UINT length = 0;
    // Only the one string table may exist, so a table for another language must not be found.
    EXPECT_EQ(query(L"\\StringFileInfo\\080404B0\\FileDescription", &length), nullptr) << "a Chinese table";
}

TEST_F(VersionInfoTest, TranslationListHoldsOnePair) {
    UINT length = 0;
    // The translation value is a list of WORD pairs, and its length is in bytes, so 4 means
    // exactly one pair.
    auto* pairs = static_cast<const WORD*>(query(L"\\VarFileInfo\\Translation", &length));
    ASSERT_NE(pairs, nullptr);
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(pairs[0], kEnglishUnitedStates);
    EXPECT_EQ(pairs[1], kUtf16CodePage);
}

// ---------------------------------------------------------------------------------------
// The resource directory, the group and the images, with the program loaded as a data file.

class IconResourceTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Loading as a data and image-resource file maps the resources without running any of the
        // program's code.
        module_.reset(LoadLibraryExW(shippedExePath().c_str(), nullptr,
                                     LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
        // As with the version suite, a failure here only returns from setup; SetUp checks again
        // for each test.
        ASSERT_NE(module_, nullptr) << "cannot load " << shippedExePath() << " as a data file, error " << GetLastError();
    }

    static void TearDownTestSuite() { module_.reset(); }

    void SetUp() override { ASSERT_NE(module_, nullptr) << "the program could not be loaded"; }

    // The bytes of one resource in English (United States), empty when there is none.
    static std::vector<BYTE> resource(LPCWSTR type, WORD id) {
        // Asks for the resource in one exact language, so a copy stored under another language
        // counts as absent.
        HRSRC found = FindResourceExW(module_.get(), type, MAKEINTRESOURCEW(id), kEnglishUnitedStates);
        if (found == nullptr) {
            return {};
        }
        DWORD size = SizeofResource(module_.get(), found);
        // LockResource points into the loaded module; copying into a vector gives the test bytes
        // that do not depend on module_.
        auto* bytes = static_cast<const BYTE*>(LockResource(LoadResource(module_.get(), found)));
        if (bytes == nullptr) {
            return {};
        }
        return std::vector<BYTE>(bytes, bytes + size);
    }

    // The expected lists are in ascending order, so these comparisons depend on enumeration
    // reporting ids in that order.
    static std::vector<ULONG_PTR> types() {
        std::vector<ULONG_PTR> found;
        // The vector's address travels through the LONG_PTR parameter to the static callback.
        EnumResourceTypesW(module_.get(), collectType, reinterpret_cast<LONG_PTR>(&found));
        return found;
    }

    static std::vector<ULONG_PTR> names(LPCWSTR type) {
        std::vector<ULONG_PTR> found;
        EnumResourceNamesW(module_.get(), type, collectName, reinterpret_cast<LONG_PTR>(&found));
        return found;
    }

    static std::vector<WORD> languages(LPCWSTR type, LPCWSTR name) {
        std::vector<WORD> found;
        EnumResourceLanguagesW(module_.get(), type, name, collectLanguage, reinterpret_cast<LONG_PTR>(&found));
        return found;
    }

    static UniqueModule module_;

private:
    // Named entries are kept as a marker value so that a test sees that they exist.
    static ULONG_PTR idOrMarker(LPCWSTR name) {
        // Integer ids pass through unchanged. A string name becomes all ones, which never equals
        // an expected id, so it shows up as a mismatch.
        return IS_INTRESOURCE(name) ? reinterpret_cast<ULONG_PTR>(name) : ~ULONG_PTR{0};
    }
    static BOOL CALLBACK collectType(HMODULE, LPWSTR type, LONG_PTR list) {
        reinterpret_cast<std::vector<ULONG_PTR>*>(list)->push_back(idOrMarker(type));
        // Returning TRUE keeps the enumeration going to the end.
        return TRUE;
    }
    static BOOL CALLBACK collectName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR list) {
        reinterpret_cast<std::vector<ULONG_PTR>*>(list)->push_back(idOrMarker(name));
        return TRUE;
    }
    static BOOL CALLBACK collectLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR list) {
        reinterpret_cast<std::vector<WORD>*>(list)->push_back(language);
        return TRUE;
    }
};

UniqueModule IconResourceTest::module_;

TEST_F(IconResourceTest, DirectoryHoldsOnlyTheIconsAndTheVersionByNumberInOneLanguage) {
    // 3, 14 and 16 are the numeric values of RT_ICON, RT_GROUP_ICON and RT_VERSION.
    const std::vector<ULONG_PTR> expectedTypes = {3, 14, 16};
    EXPECT_EQ(types(), expectedTypes) << "icon images, icon group, version block; nothing else";

    std::vector<ULONG_PTR> imageIds;
    for (const IconEntry& icon : kIcons) {
        imageIds.push_back(icon.id);
    }
    // Sorted to match enumeration order; here the ids run from 2 to 15.
    std::sort(imageIds.begin(), imageIds.end());
    EXPECT_EQ(names(RT_ICON), imageIds);
    EXPECT_EQ(names(RT_GROUP_ICON), std::vector<ULONG_PTR>{1});
    EXPECT_EQ(names(RT_VERSION), std::vector<ULONG_PTR>{1});

    const std::vector<WORD> english = {kEnglishUnitedStates};
    for (const IconEntry& icon : kIcons) {
        EXPECT_EQ(languages(RT_ICON, MAKEINTRESOURCEW(icon.id)), english) << "icon image " << icon.id;
    }
    EXPECT_EQ(languages(RT_GROUP_ICON, MAKEINTRESOURCEW(1)), english);
    EXPECT_EQ(languages(RT_VERSION, MAKEINTRESOURCEW(1)), english);
    // The exact byte size of the version block; any added or changed string changes it.
    EXPECT_EQ(resource(RT_VERSION, 1).size(), 624u);
}

TEST_F(IconResourceTest, GroupListsTheFourteenImagesInOrder) {
    std::vector<BYTE> group = resource(RT_GROUP_ICON, 1);
    ASSERT_EQ(group.size(), sizeof(GroupHeader) + std::size(kIcons) * sizeof(GroupEntry));
    GroupHeader header;
    // Copies into a local rather than casting the byte pointer, so no field is read unaligned.
    std::memcpy(&header, group.data(), sizeof header);
    EXPECT_EQ(header.reserved, 0);
    EXPECT_EQ(header.type, 1);
    // An ASSERT, so the loop never reads past the entries the size check allowed.
    ASSERT_EQ(header.count, std::size(kIcons));
    for (size_t i = 0; i < std::size(kIcons); ++i) {
        SCOPED_TRACE(testing::Message() << "entry " << i + 1);
        GroupEntry entry;
        std::memcpy(&entry, group.data() + sizeof header + i * sizeof entry, sizeof entry);
        const IconEntry& wanted = kIcons[i];
        EXPECT_EQ(entry.width, wanted.size % 256);  // 0 stands for 256
        EXPECT_EQ(entry.height, wanted.size % 256);
        EXPECT_EQ(entry.colourCount, wanted.colourCount);
        EXPECT_EQ(entry.reserved, 0);
        EXPECT_EQ(entry.planes, 1);
        EXPECT_EQ(entry.bitCount, wanted.bitCount);
        EXPECT_EQ(entry.id, wanted.id);
        EXPECT_EQ(entry.bytesInResource, wanted.bytes);
        // Each entry's byte count must equal the real size of the RT_ICON resource it names.
        EXPECT_EQ(resource(RT_ICON, wanted.id).size(), entry.bytesInResource) << "the image's own size";
    }
}

TEST_F(IconResourceTest, SystemPicksTheImageOfTheAskedSize) {
    std::vector<BYTE> group = resource(RT_GROUP_ICON, 1);
    ASSERT_FALSE(group.empty());
    for (int size : {256, 48, 32, 16}) {
        SCOPED_TRACE(testing::Message() << size << " pixels");
        // With TRUE for an icon, the system returns the id of the group entry it would choose for
        // that size.
        int id = LookupIconIdFromDirectoryEx(group.data(), TRUE, size, size, LR_DEFAULTCOLOR);
        const IconEntry* picked = nullptr;
        for (const IconEntry& icon : kIcons) {
            // The ids are distinct, so at most one entry matches. Several images share a side (32
            // pixels at 4, 8 and 32 bits), so in general only the side is checked.
            picked = icon.id == id ? &icon : picked;
        }
        ASSERT_NE(picked, nullptr) << "id " << id;
        EXPECT_EQ(picked->size, size);
        if (size == 256) {
            EXPECT_EQ(id, 7) << "the PNG image is the only one of 256 pixels";
        }
    }
}

// One image made into an icon by the system and drawn on a plain background.
class DrawnIcon {
public:
    // Magenta, against which the rounded corners must show through untouched.
    static constexpr COLORREF kBackground = RGB(255, 0, 255);

    explicit DrawnIcon(int size) : size_(size) {}

    // Draws `icon`; returns false when the system could not.
    bool draw(HICON icon) {
        BITMAPINFO info = {};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = size_;
        // A negative height makes the DIB top-down, so row y starts at y × size_ and at() can
        // index it directly.
        info.bmiHeader.biHeight = -size_;  // top row first
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        UniqueBitmap target(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
        UniqueDc dc(CreateCompatibleDC(nullptr));
        if (!target || !dc) {
            return false;
        }
        auto* pixels = static_cast<DWORD*>(bits);
        // A 32-bit DIB pixel is 0x00RRGGBB, so 0x00FF00FF is red 255, green 0 and blue 255.
        std::fill(pixels, pixels + size_ * size_, DWORD{0x00FF00FF});  // kBackground as blue, green, red, 0
        HGDIOBJ previous = SelectObject(dc.get(), target.get());
        // DI_NORMAL applies the mask, so transparent pixels keep the background.
        bool drawn = DrawIconEx(dc.get(), 0, 0, icon, size_, size_, 0, nullptr, DI_NORMAL);
        // Flushes pending GDI work so the pixels read next hold the finished drawing.
        GdiFlush();
        // Deselects the target before both handles are freed on return.
        SelectObject(dc.get(), previous);
        // The pixels are copied because the DIB memory goes away with target when this function
        // returns.
        copy_.assign(pixels, pixels + size_ * size_);
        return drawn;
    }

    // Has no bounds check; x and y must lie in [0, size). It turns 0x00RRGGBB into a COLORREF.
    COLORREF at(int x, int y) const {
        DWORD pixel = copy_[y * size_ + x];
        return RGB((pixel >> 16) & 0xFF, (pixel >> 8) & 0xFF, pixel & 0xFF);
    }

    // Counts near-white pixels, those with every channel at 220 or above.
    int whitePixels() const {
        int count = 0;
        for (int y = 0; y < size_; ++y) {
            for (int x = 0; x < size_; ++x) {
                COLORREF c = at(x, y);
                count += GetRValue(c) >= 220 && GetGValue(c) >= 220 && GetBValue(c) >= 220;
            }
        }
        return count;
    }

private:
    int size_;
    std::vector<DWORD> copy_;
};

// Green must exceed both red and blue by more than 40; for example (30, 160, 60) passes.
bool greenDominates(COLORREF c) {
    return GetGValue(c) > GetRValue(c) + 40 && GetGValue(c) > GetBValue(c) + 40;
}

TEST_F(IconResourceTest, EveryImageBecomesAnIconShowingThePicture) {
    for (const IconEntry& wanted : kIcons) {
        SCOPED_TRACE(testing::Message() << "icon image " << wanted.id);
        std::vector<BYTE> image = resource(RT_ICON, wanted.id);
        ASSERT_EQ(image.size(), wanted.bytes);
        // The eight-byte signature every PNG file begins with.
        static const BYTE kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        bool png = std::memcmp(image.data(), kPngSignature, sizeof kPngSignature) == 0;
        EXPECT_EQ(png, wanted.id == 7) << "only image 7 is stored as PNG";

        // TRUE asks for an icon rather than a cursor; 0x00030000 is the format version the call
        // expects for icons.
        UniqueIcon icon(CreateIconFromResourceEx(image.data(), static_cast<DWORD>(image.size()), TRUE, 0x00030000,
                                                 wanted.size, wanted.size, LR_DEFAULTCOLOR));
        ASSERT_NE(icon, nullptr) << "error " << GetLastError();
        ICONINFO info = {};
        ASSERT_TRUE(GetIconInfo(icon.get(), &info));
        // GetIconInfo hands back new bitmaps the caller must delete, so both are owned here, even
        // when a later ASSERT returns.
        UniqueBitmap colour(info.hbmColor);
        UniqueBitmap mask(info.hbmMask);
        EXPECT_TRUE(info.fIcon);
        ASSERT_NE(colour, nullptr);
        BITMAP bitmap = {};
        // GetObjectW returns the number of bytes written, and 0 on failure.
        ASSERT_NE(GetObjectW(colour.get(), sizeof bitmap, &bitmap), 0);
        EXPECT_EQ(bitmap.bmWidth, wanted.size);
        EXPECT_EQ(bitmap.bmHeight, wanted.size);

        DrawnIcon drawn(wanted.size);
        ASSERT_TRUE(drawn.draw(icon.get()));
        const int last = wanted.size - 1;
        // All four corners of the square must stay background, which shows the rounded corners are
        // transparent.
        for (auto [x, y] : {std::pair{0, 0}, {last, 0}, {0, last}, {last, last}}) {
            EXPECT_EQ(drawn.at(x, y), DrawnIcon::kBackground) << "rounded corner at " << x << "," << y;
        }
        // Inside the left edge of the square, beside the scroll.
        EXPECT_TRUE(greenDominates(drawn.at(wanted.size * 8 / 100, wanted.size / 2)));
        // At least one pixel in fifty must be white: at 16 pixels that is 6 of 256, since 5 × 50
        // falls short.
        EXPECT_GE(drawn.whitePixels() * 50, wanted.size * wanted.size) << "the white quill";
    }
}

}  // namespace
