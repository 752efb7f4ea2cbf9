// The generated fileio schema against the message layout the file service and
// its clients agree on: descriptors in the generated pool, and the bytes of
// the worked examples.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fileio.pb.h"
#include "fileio_common.pb.h"
#include "fileio_dir.pb.h"
#include "fileio_file.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;

// Every descriptor lookup in these tests goes through this function, so lookups by name such as
// FindFileByName see the fileio files. The returned pool is the library's process-wide generated
// pool, and nothing here owns or frees it.
const DescriptorPool* Pool() {
  // Touching a generated class makes sure the schema is linked in and registered.
  (void)fileio::FileServiceProtocol::descriptor();
  return DescriptorPool::generated_pool();
}

// Renders each byte as two uppercase hex digits, with single spaces between bytes, so a failing
// EXPECT_EQ prints readable dumps. For example, bytes 0x08,0xAC give "08 AC", and an empty input
// gives an empty result.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Iterating as unsigned char keeps bytes at or above 0x80 positive. With plain char, 0xFF could
  // be negative, and c >> 4 would then index outside digits.
  for (unsigned char c : bytes) {
    // The separator is written before every byte except the first, so there is no trailing space.
    // The tests compare against literals like "08 01".
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Builds a byte string from integer literals and keeps embedded zero bytes, which a C string
// literal would cut off. Every call here passes values in 0..255, one byte each.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// ---------------------------------------------------------------- descriptors

struct FileRow {
  // The file name as registered in the pool; it is the key passed to FindFileByName.
  const char* name;
  const char* package;
  // Kept as a set because the test compares imports without regard to their order.
  std::set<std::string> dependencies;
  std::vector<std::string> messages;  // in declaration order
  std::vector<std::string> enums;     // in declaration order
};

// Holds the expected layout of the four schema files. It is static, so it is built once. It also
// drives the completeness pass in EveryFieldHasItsNumberTypeAndOneof, which walks each listed
// file's top-level messages.
const std::vector<FileRow>& Files() {
  static const std::vector<FileRow> rows = {
      {"fileio.proto",
       "fileio",
       {"fileio_file.proto", "fileio_dir.proto"},
       {"DirectoryOperationRequest", "DirectoryOperationResponse", "FileOperationRequest", "FileOperationResponse",
        "FileServiceProtocol", "FileServiceProtocolResponse"},
       {}},
      {"fileio_common.proto",
       "fileio.common",
       {"google/protobuf/timestamp.proto"},
       {"FileDirEntry"},
       {"FileAttribute", "FileErrors", "FileMode", "IdGroup", "NimbrelOffset"}},
      {"fileio_file.proto",
       "fileio.file",
       {"google/protobuf/timestamp.proto", "fileio_common.proto"},
       {"FileOpenRequest",    "FileOpenResponse",    "FileCloseRequest",        "FileCloseResponse",
        "FileReadRequest",    "FileReadResponse",    "FileWriteRequest",        "FileWriteResponse",
        "FileCopyRequest",    "FileCopyResponse",    "FileDeleteRequest",       "FileDeleteResponse",
        "FileRenameRequest",  "FileRenameResponse",  "FileSetPosRequest",       "FileSetPosResponse",
        "FileGetPosRequest",  "FileGetPosResponse",  "FileEOFRequest",          "FileEOFResponse",
        "FileFlushRequest",   "FileFlushResponse",   "FileGetAttributeRequest", "FileGetAttributeResponse",
        "FileGetSizeRequest", "FileGetSizeResponse", "FileGetTimeRequest",      "FileGetTimeResponse"},
       {}},
      {"fileio_dir.proto",
       "fileio.dir",
       {"fileio_common.proto"},
       {"DirOpenRequest", "DirOpenResponse", "DirCloseRequest", "DirCloseResponse", "DirListRequest", "DirListResponse",
        "DirCreateRequest", "DirCreateResponse", "DirCopyRequest", "DirCopyResponse", "DirRenameRequest",
        "DirRenameResponse", "DirRemoveRequest", "DirRemoveResponse"},
       {}},
  };
  return rows;
}

// One expected field of one message. The field test looks the message up by its full name and the
// field by its number, then checks every other column against the descriptor.
struct FieldRow {
  std::string message;  // full name
  // The number is the lookup key, and the name is then compared, so a row fails both when a field
  // is renumbered and when it is renamed.
  int number;
  std::string name;
  FieldDescriptor::Type type;
  std::string typeName;  // full name of a message or enum type, else empty
  std::string oneof;     // empty when the field is in no oneof
};

// Short aliases keep each row of the field table on one line.
constexpr auto kString = FieldDescriptor::TYPE_STRING;
constexpr auto kBytes = FieldDescriptor::TYPE_BYTES;
constexpr auto kUint64 = FieldDescriptor::TYPE_UINT64;
constexpr auto kBool = FieldDescriptor::TYPE_BOOL;
constexpr auto kEnum = FieldDescriptor::TYPE_ENUM;
constexpr auto kMessage = FieldDescriptor::TYPE_MESSAGE;

// Each error_code row in the table is checked against this enum type, and each time row against
// the well-known Timestamp message.
const char* const kErrors = "fileio.common.FileErrors";
const char* const kStamp = "google.protobuf.Timestamp";

// Returns the complete field table by value, built fresh on each call. The leaf messages are
// listed literally. The four selector messages are generated from the two Case tables below,
// because their request and response variants share numbers and names.
std::vector<FieldRow> FieldRows() {
  std::vector<FieldRow> rows = {
      {"fileio.FileServiceProtocol", 1, "file_request", kMessage, "fileio.FileOperationRequest", "operation"},
      {"fileio.FileServiceProtocol", 2, "dir_request", kMessage, "fileio.DirectoryOperationRequest", "operation"},
      {"fileio.FileServiceProtocolResponse", 1, "file_response", kMessage, "fileio.FileOperationResponse", "response"},
      {"fileio.FileServiceProtocolResponse", 2, "dir_response", kMessage, "fileio.DirectoryOperationResponse",
       "response"},

      {"fileio.common.FileDirEntry", 1, "entry", kString, "", ""},
      {"fileio.common.FileDirEntry", 2, "size", kUint64, "", ""},
      {"fileio.common.FileDirEntry", 3, "directory", kBool, "", ""},
      {"fileio.common.FileDirEntry", 4, "exclusive", kBool, "", ""},
      {"fileio.common.FileDirEntry", 5, "last_modification", kMessage, kStamp, ""},

      {"fileio.file.FileOpenRequest", 1, "filename", kString, "", ""},
      {"fileio.file.FileOpenRequest", 2, "mode", kEnum, "fileio.common.FileMode", ""},
      {"fileio.file.FileOpenResponse", 1, "error_code", kEnum, kErrors, ""},
      {"fileio.file.FileOpenResponse", 2, "handler", kUint64, "", ""},
      {"fileio.file.FileCloseRequest", 1, "handler", kUint64, "", ""},
      {"fileio.file.FileCloseResponse", 1, "error_code", kEnum, kErrors, ""},
      {"fileio.file.FileReadRequest", 1, "handler", kUint64, "", ""},
      {"fileio.file.FileReadRequest", 2, "size", kUint64, "", ""},
      {"fileio.file.FileReadResponse", 1, "error_code", kEnum, kErrors, ""},
      {"fileio.file.FileReadResponse", 2, "data", kBytes, "", ""},
      {"fileio.file.FileWriteRequest", 1, "handler", kUint64, "", ""},
      {"fileio.file.FileWriteRequest", 2, "data", kBytes, "", ""},
      {"fileio.file.FileWriteResponse", 1, "error_code", kEnum, kErrors, ""},
      {"fileio.file.FileCopyRequest", 1, "source", kString, "", ""},
      {"fileio.file.FileCopyRequest", 2, "destination", kString, "", ""},
      {"fileio.file.FileCopyRequest", 3, "overwrite", kBool, "", ""},
      {"fileio.file.FileCopyResponse", 1, "error_code", kEnum, kErrors, ""},
      {"fileio.file.FileCopyResponse", 2, "size", kUint64, "", ""},
      {"fileio.file.FileDeleteRequest", 1, "filename", kString, "", ""},
      {"fileio.file.FileDeleteResponse", 1, "error_code", kEnum, kErrors, ""},
      {"fileio.file.FileRenameRequest", 1, "filename_old", kString, "", ""},
      {"fileio.file.FileRenameRequest", 2, "filename_new", kString, "", ""},
      {"fileio.file.FileRenameResponse", 1, "error_code", kEnum, kErrors, ""},
      {"fileio.file.FileSetPosRequest", 1, "handler", kUint64, "", ""},
      {"fileio.file.FileSetPosRequest", 2, "pos", kUint64, "", ""},
      {"fileio.file.FileSetPosResponse", 1, "error_code", kEnum, kErrors, ""},
      {"fileio.file.FileGetPosRequest", 1, "handler", kUint64, "", ""},
      {"fileio.file.FileGetPosResponse", 1, "error_code", kEnum, kErrors, ""},
      {"fileio.file.FileGetPosResponse", 2, "pos", kUint64, "", ""},
      {"fileio.file.FileEOFRequest", 1, "handler", kUint64, "", ""},
      {"fileio.file.FileEOFResponse", 1, "error_code", kEnum, kErrors, ""},
      {"fileio.file.FileEOFResponse", 2, "EOF", kBool, "", ""},
      {"fileio.file.FileFlushRequest", 1, "handler", kUint64, "", ""},
      {"fileio.file.FileFlushResponse", 1, "error_code", kEnum, kErrors, ""},
      {"fileio.file.FileGetAttributeRequest", 1, "handler", kUint64, "", ""},
      {"fileio.file.FileGetAttributeResponse", 1, "error_code", kEnum, kErrors, ""},
      {"fileio.file.FileGetAttributeResponse", 2, "file_attrib", kEnum, "fileio.common.FileAttribute", ""},
      {"fileio.file.FileGetSizeRequest", 1, "filename", kString, "", ""},
      {"fileio.file.FileGetSizeResponse", 1, "error_code", kEnum, kErrors, ""},
      {"fileio.file.FileGetSizeResponse", 2, "size", kUint64, "", ""},
      {"fileio.file.FileGetTimeRequest", 1, "filename", kString, "", ""},
      {"fileio.file.FileGetTimeResponse", 1, "error_code", kEnum, kErrors, ""},
      {"fileio.file.FileGetTimeResponse", 2, "last_modification", kMessage, kStamp, ""},

      {"fileio.dir.DirOpenRequest", 1, "dirname", kString, "", ""},
      {"fileio.dir.DirOpenResponse", 1, "error_code", kEnum, kErrors, ""},
      {"fileio.dir.DirOpenResponse", 2, "handler", kUint64, "", ""},
      {"fileio.dir.DirCloseRequest", 1, "handler", kUint64, "", ""},
      {"fileio.dir.DirCloseResponse", 1, "error_code", kEnum, kErrors, ""},
      {"fileio.dir.DirListRequest", 1, "handler", kUint64, "", ""},
      {"fileio.dir.DirListResponse", 1, "error_code", kEnum, kErrors, ""},
      {"fileio.dir.DirListResponse", 2, "entry", kMessage, "fileio.common.FileDirEntry", ""},
      {"fileio.dir.DirCreateRequest", 1, "dirname", kString, "", ""},
      {"fileio.dir.DirCreateRequest", 2, "parent", kBool, "", ""},
      {"fileio.dir.DirCreateResponse", 1, "error_code", kEnum, kErrors, ""},
      {"fileio.dir.DirCopyRequest", 1, "source", kString, "", ""},
      {"fileio.dir.DirCopyRequest", 2, "destination", kString, "", ""},
      {"fileio.dir.DirCopyRequest", 3, "recursive", kBool, "", ""},
      {"fileio.dir.DirCopyRequest", 4, "overwrite", kBool, "", ""},
      {"fileio.dir.DirCopyResponse", 1, "error_code", kEnum, kErrors, ""},
      {"fileio.dir.DirRenameRequest", 1, "dirname_old", kString, "", ""},
      {"fileio.dir.DirRenameRequest", 2, "dirname_new", kString, "", ""},
      {"fileio.dir.DirRenameResponse", 1, "error_code", kEnum, kErrors, ""},
      {"fileio.dir.DirRemoveRequest", 1, "dirname", kString, "", ""},
      {"fileio.dir.DirRemoveRequest", 2, "recursive", kBool, "", ""},
      {"fileio.dir.DirRemoveResponse", 1, "error_code", kEnum, kErrors, ""},
  };
  // The two selectors: case number, field name and the operation's message
  // stem; the request selector takes "<stem>Request", the response one
  // "<stem>Response", with the same numbers and names.
  struct Case {
    // The same field number is used in both the request and the response selector of a family.
    int number;
    const char* field;
    // A package-qualified prefix; appending "Request" or "Response" yields the full name of the
    // case's message type.
    const char* stem;
  };
  // The file family has 14 cases, numbered 1 to 14. OffsetsNameTheSelectorCasesOfTheirFamily ties
  // these numbers to the offset enum.
  const Case fileCases[] = {
      {1, "file_open", "fileio.file.FileOpen"},         {2, "file_close", "fileio.file.FileClose"},
      {3, "file_read", "fileio.file.FileRead"},         {4, "file_write", "fileio.file.FileWrite"},
      {5, "file_copy", "fileio.file.FileCopy"},         {6, "file_delete", "fileio.file.FileDelete"},
      {7, "file_rename", "fileio.file.FileRename"},     {8, "file_set_pos", "fileio.file.FileSetPos"},
      {9, "file_get_pos", "fileio.file.FileGetPos"},    {10, "file_eof", "fileio.file.FileEOF"},
      {11, "file_flush", "fileio.file.FileFlush"},      {12, "file_get_attrib", "fileio.file.FileGetAttribute"},
      {13, "file_get_size", "fileio.file.FileGetSize"}, {14, "file_get_time", "fileio.file.FileGetTime"},
  };
  // Directory cases restart at 1 because they live in separate selector messages, numbered 1 to 7.
  const Case dirCases[] = {
      {1, "dir_open", "fileio.dir.DirOpen"},     {2, "dir_close", "fileio.dir.DirClose"},
      {3, "dir_list", "fileio.dir.DirList"},     {4, "dir_create", "fileio.dir.DirCreate"},
      {5, "dir_copy", "fileio.dir.DirCopy"},     {6, "dir_rename", "fileio.dir.DirRename"},
      {7, "dir_remove", "fileio.dir.DirRemove"},
  };
  // Each case yields two rows. For example, {3, "file_read", "fileio.file.FileRead"} gives
  // FileOperationRequest field 3 file_read of type fileio.file.FileReadRequest in oneof operation,
  // and FileOperationResponse field 3 file_read of type fileio.file.FileReadResponse in oneof
  // response.
  for (const Case& c : fileCases) {
    rows.push_back(
        {"fileio.FileOperationRequest", c.number, c.field, kMessage, std::string(c.stem) + "Request", "operation"});
    rows.push_back(
        {"fileio.FileOperationResponse", c.number, c.field, kMessage, std::string(c.stem) + "Response", "response"});
  }
  // Same expansion for the directory family. For example, case 7 gives dir_remove typed
  // DirRemoveRequest in DirectoryOperationRequest and DirRemoveResponse in
  // DirectoryOperationResponse.
  for (const Case& c : dirCases) {
    rows.push_back({"fileio.DirectoryOperationRequest", c.number, c.field, kMessage, std::string(c.stem) + "Request",
                    "operation"});
    rows.push_back({"fileio.DirectoryOperationResponse", c.number, c.field, kMessage, std::string(c.stem) + "Response",
                    "response"});
  }
  return rows;
}

// For each schema file, checks the package, proto3 syntax, absence of file options, the import
// set, top-level message and enum names in declaration order, absence of nested types, and absence
// of services.
TEST(FileioSchema, FilesPackagesImportsAndDeclarationOrder) {
  const DescriptorPool* pool = Pool();
  for (const FileRow& row : Files()) {
    SCOPED_TRACE(row.name);
    const FileDescriptor* file = pool->FindFileByName(row.name);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), row.package);
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    // Copying into a FileDescriptorProto makes option presence testable: has_options is false only
    // when the file declares no options.
    google::protobuf::FileDescriptorProto proto;
    file->CopyTo(&proto);
    EXPECT_FALSE(proto.has_options()) << "the schema sets no file options";
    std::set<std::string> deps;
    // Import names go into a set so that reordering the imports in the schema does not fail the
    // test.
    for (int i = 0; i < file->dependency_count(); ++i) deps.insert(file->dependency(i)->name());
    EXPECT_EQ(deps, row.dependencies);
    std::vector<std::string> messages;
    for (int i = 0; i < file->message_type_count(); ++i) {
      messages.push_back(file->message_type(i)->name());
      // With no nested types, every message is top level, so the package-qualified names used in
      // FieldRows are complete.
      EXPECT_EQ(file->message_type(i)->nested_type_count(), 0);
    }
    // message_type(i) follows declaration order, so moving a message within its file fails this
    // comparison even when the set of names is unchanged.
    EXPECT_EQ(messages, row.messages);
    std::vector<std::string> enums;
    for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i)->name());
    EXPECT_EQ(enums, row.enums);
    EXPECT_EQ(file->service_count(), 0);
  }
}

// The first pass checks every table row against the pool. The second pass walks the pool and
// checks that each message has exactly as many fields as the table lists for it.
TEST(FileioSchema, EveryFieldHasItsNumberTypeAndOneof) {
  const DescriptorPool* pool = Pool();
  const std::vector<FieldRow> rows = FieldRows();
  // Counts table rows per message full name; the second pass compares these counts with each
  // descriptor's field_count.
  std::map<std::string, int> perMessage;
  for (const FieldRow& row : rows) {
    SCOPED_TRACE(row.message + "." + row.name);
    ++perMessage[row.message];
    const Descriptor* message = pool->FindMessageTypeByName(row.message);
    ASSERT_NE(message, nullptr);
    // Looking up by number rather than name catches a renumbered field here and a renamed one at
    // the name check.
    const FieldDescriptor* field = message->FindFieldByNumber(row.number);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->name(), row.name);
    EXPECT_EQ(field->type(), row.type) << field->type_name();
    // LABEL_OPTIONAL without the optional keyword is a singular proto3 field.
    // DirListResponse.entry, for example, must therefore be a single message, not repeated.
    EXPECT_EQ(field->label(), FieldDescriptor::LABEL_OPTIONAL);
    EXPECT_FALSE(field->has_optional_keyword());
    // A zero serialized size of the options message means no option is set on the field.
    EXPECT_FALSE(field->options().ByteSizeLong() != 0) << "no field options";
    // The type name is checked only for message and enum rows. Scalar rows carry an empty
    // typeName, which is never compared.
    if (row.type == kMessage) {
      EXPECT_EQ(field->message_type()->full_name(), row.typeName);
    } else if (row.type == kEnum) {
      EXPECT_EQ(field->enum_type()->full_name(), row.typeName);
    }
    const auto* oneof = field->containing_oneof();
    if (row.oneof.empty()) {
      EXPECT_EQ(oneof, nullptr);
    } else {
      // ASSERT rather than EXPECT, so oneof->name is never reached through a null pointer.
      ASSERT_NE(oneof, nullptr);
      EXPECT_EQ(oneof->name(), row.oneof);
    }
  }
  // No message holds a field the table does not list.
  int messagesSeen = 0;
  // The second pass walks the pool's actual messages, so fields the table does not list show up as
  // a count mismatch.
  for (const FileRow& file : Files()) {
    const FileDescriptor* fd = pool->FindFileByName(file.name);
    ASSERT_NE(fd, nullptr);
    for (int i = 0; i < fd->message_type_count(); ++i) {
      const Descriptor* message = fd->message_type(i);
      SCOPED_TRACE(message->full_name());
      // operator[] yields 0 for a message that no row names, and also inserts it into the map.
      // Such a message passes here only if it has no fields.
      EXPECT_EQ(message->field_count(), perMessage[message->full_name()]);
      EXPECT_FALSE(message->options().ByteSizeLong() != 0) << "no message options";
      // At most one oneof per message: only the selector messages have one, named operation or
      // response.
      EXPECT_LE(message->oneof_decl_count(), 1);
      ++messagesSeen;
    }
  }
  // The map holds every message named by a row, plus any zero-field message inserted by the lookup
  // above. This equality fails when a row names a message outside the four listed files.
  EXPECT_EQ(messagesSeen, static_cast<int>(perMessage.size()));
}

// Checks exact names and numbers, in declaration order, for the five enums. Adding, removing,
// renaming, renumbering or reordering a value fails the test.
TEST(FileioSchema, EnumerationsHoldExactlyTheirValues) {
  struct EnumRow {
    const char* name;
    std::vector<std::pair<std::string, int>> values;  // in declaration order
  };
  const EnumRow rows[] = {
      {"fileio.common.FileAttribute", {{"ARCHIVE", 0}, {"HIDDEN", 1}, {"NORMAL", 2}, {"READONLY", 3}}},
      {"fileio.common.FileErrors",
       {{"NO_ERROR", 0},
        {"FIRST_ERROR", 5100},
        {"TIME_OUT", 5101},
        {"ABORT", 5102},
        {"HANDLE_INVALID", 5103},
        {"NOT_EXIST", 5104},
        {"EXIST", 5105},
        {"NO_MORE_ENTRIES", 5106},
        {"NOT_EMPTY", 5107},
        {"READ_ONLY_FS", 5108},
        {"WRONG_PARAMETER", 5109},
        {"ERROR_UNKNOWN", 5110},
        {"WRITE_INCOMPLETE", 5111},
        {"FILE_NOT_IMPLEMENTED", 5112},
        {"ASYNC_JOB_FAILED", 5113},
        {"FILE_OPERATION_DENIED", 5114},
        {"FIRST_MF", 5150},
        {"LAST_ERROR", 5199}}},
      {"fileio.common.FileMode",
       {{"MWRITE", 0},
        {"MREAD", 1},
        {"MRDWR", 2},
        {"MAPPD", 3},
        {"MREADPLUS", 4},
        {"MWRITEPLUS", 5},
        {"MAPPENDPLUS", 6}}},
      {"fileio.common.IdGroup", {{"DefaultIdGroup", 0}, {"NimbrelIdGroup", 1026}}},
      {"fileio.common.NimbrelOffset",
       {{"DefaultOffset", 0},           {"FileOpenOffset", 1},     {"FileCloseOffset", 2},    {"FileReadOffset", 3},
        {"FileWriteOffset", 4},         {"FileCopyOffset", 5},     {"FileDeleteOffset", 6},   {"FileRenameOffset", 7},
        {"FileSetPosOffset", 8},        {"FileGetPosOffset", 9},   {"FileEOFOffset", 10},     {"FileFlushOffset", 11},
        {"FileGetAttributeOffset", 12}, {"FileGetSizeOffset", 13}, {"FileGetTimeOffset", 14}, {"DirOpenOffset", 15},
        {"DirCloseOffset", 16},         {"DirListOffset", 17},     {"DirCreateOffset", 18},   {"DirCopyOffset", 19},
        {"DirRenameOffset", 20},        {"DirRemoveOffset", 21}}},
  };
  const DescriptorPool* pool = Pool();
  for (const EnumRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Enum lookups need the package-qualified name, as given in each row.
    const EnumDescriptor* e = pool->FindEnumTypeByName(row.name);
    ASSERT_NE(e, nullptr);
    std::vector<std::pair<std::string, int>> values;
    // value(i) is in declaration order, so values are compared in the order the schema lists them.
    for (int i = 0; i < e->value_count(); ++i) values.emplace_back(e->value(i)->name(), e->value(i)->number());
    EXPECT_EQ(values, row.values);
    EXPECT_FALSE(e->options().ByteSizeLong() != 0);
  }
}

TEST(FileioSchema, OffsetsNameTheSelectorCasesOfTheirFamily) {
  // Offsets 1..14 are the file cases, 15..21 the directory cases plus 14;
  // the service relies on this to check a request header against its payload.
  const Descriptor* file = fileio::FileOperationRequest::descriptor();
  const Descriptor* dir = fileio::DirectoryOperationRequest::descriptor();
  // The offset enum's values 1 to 21 name the operations of both families in selector order.
  const EnumDescriptor* offsets = fileio::common::NimbrelOffset_descriptor();
  for (int offset = 1; offset <= 21; ++offset) {
    SCOPED_TRACE(offset);
    const std::string name = offsets->FindValueByNumber(offset)->name();
    // Maps offsets 1 to 14 directly onto file selector numbers and 15 to 21 onto directory numbers
    // 1 to 7. For example, offset 15 gives dir_open and offset 21 gives dir_remove.
    const FieldDescriptor* field = offset <= 14 ? file->FindFieldByNumber(offset) : dir->FindFieldByNumber(offset - 14);
    ASSERT_NE(field, nullptr);
    // FileGetAttributeOffset names file_get_attrib: compare the message stems.
    std::string stem = field->message_type()->name();
    // Drops the seven characters of "Request" from the case's message name. For example,
    // "FileGetAttributeRequest" becomes "FileGetAttribute", and the expected offset name is
    // "FileGetAttributeOffset".
    stem = stem.substr(0, stem.size() - std::string("Request").size());
    EXPECT_EQ(name, stem + "Offset");
  }
  // The field counts confirm that the selectors have no cases beyond the 21 the offsets cover.
  EXPECT_EQ(file->field_count(), 14);
  EXPECT_EQ(dir->field_count(), 7);
}

// ----------------------------------------------------------------- wire bytes

struct Golden {
  // A label shown through SCOPED_TRACE when a case fails.
  const char* what;
  // A factory rather than a stored message, so each run builds a fresh message. It returns the
  // base Message type so cases of different types share one vector.
  std::function<std::unique_ptr<Message>()> build;
  // The exact expected serialization, and also the input that is parsed back.
  std::string bytes;
};

// Creates an M, lets the caller's lambda fill it, and returns it as a Message. M must be given
// explicitly because a lambda does not deduce std::function<void(M&)>.
template <typename M>
std::unique_ptr<Message> Make(std::function<void(M&)> fill) {
  auto m = std::make_unique<M>();
  fill(*m);
  return m;
}

// Each case is checked in both directions by GoldenBytesSerializeAndParseBack: building must
// produce these bytes, and parsing these bytes must reproduce the built message.
std::vector<Golden> GoldenCases() {
  using namespace fileio;
  using namespace fileio::common;
  return {
      {"request to open a.txt with MREAD",
       [] {
         // Lengths nest outward. The filename tag, length and five characters take 7 bytes, and
         // the mode takes 2, so file_open is 9 bytes. Wrapping it gives 11 bytes under
         // file_request, matching 0x09 and 0x0B.
         return Make<FileServiceProtocol>([](FileServiceProtocol& m) {
           auto* open = m.mutable_file_request()->mutable_file_open();
           open->set_filename("a.txt");
           // MREAD is 1; MWRITE is 0 and would write no mode at all.
           open->set_mode(MREAD);
         });
       },
       Bytes({0x0A, 0x0B, 0x0A, 0x09, 0x0A, 0x05, 0x61, 0x2E, 0x74, 0x78, 0x74, 0x10, 0x01})},
      {"reply to a successful close",
       [] {
         return Make<FileServiceProtocolResponse>([](FileServiceProtocolResponse& m) {
           // NO_ERROR is 0, which proto3 does not write. The close response is still present, so
           // it appears as an empty file_close inside file_response.
           m.mutable_file_response()->mutable_file_close()->set_error_code(NO_ERROR);
         });
       },
       Bytes({0x0A, 0x02, 0x12, 0x00})},
      {"reply to an open that returned handler 300",
       [] {
         // 300 encodes as a two-byte varint. The low seven bits, 44 or 0x2C, are written with the
         // continuation bit as 0xAC, followed by 300 >> 7 = 2.
         return Make<FileServiceProtocolResponse>(
             [](FileServiceProtocolResponse& m) { m.mutable_file_response()->mutable_file_open()->set_handler(300); });
       },
       Bytes({0x0A, 0x05, 0x0A, 0x03, 0x10, 0xAC, 0x02})},
      {"request to list directory handler 300",
       [] {
         // dir_request is envelope field 2, and dir_list is directory selector field 3, with the
         // handler inside as field 1.
         return Make<FileServiceProtocol>(
             [](FileServiceProtocol& m) { m.mutable_dir_request()->mutable_dir_list()->set_handler(300); });
       },
       Bytes({0x12, 0x05, 0x1A, 0x03, 0x08, 0xAC, 0x02})},
      {"reply to a listing at its end",
       [] {
         return Make<FileServiceProtocolResponse>([](FileServiceProtocolResponse& m) {
           auto* list = m.mutable_dir_response()->mutable_dir_list();
           // NO_MORE_ENTRIES is 5106, a two-byte varint. 5106 mod 128 = 114 becomes 0xF2 with the
           // continuation bit, and 5106 >> 7 = 39 is 0x27.
           list->set_error_code(NO_MORE_ENTRIES);
           // Calling mutable_entry without setting anything still marks entry present, so it
           // serializes as an empty length-delimited field.
           list->mutable_entry();
         });
       },
       Bytes({0x12, 0x07, 0x1A, 0x05, 0x08, 0xF2, 0x27, 0x12, 0x00})},
      {"envelope with no case", [] { return Make<FileServiceProtocol>([](FileServiceProtocol&) {}); }, ""},
      {"default directory entry", [] { return Make<FileDirEntry>([](FileDirEntry&) {}); }, ""},
      {"directory entry with a present zero time",
       [] { return Make<FileDirEntry>([](FileDirEntry& m) { m.mutable_last_modification(); }); }, Bytes({0x2A, 0x00})},
      {"error code -1",
       [] {
         // Enum fields are encoded as int32 varints. A negative value is sign-extended to 64 bits
         // and takes ten bytes.
         return Make<file::FileCloseResponse>(
             [](file::FileCloseResponse& m) { m.set_error_code(static_cast<FileErrors>(-1)); });
       },
       Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"error code 42, not in the enumeration",
       [] {
         // proto3 enums are open, so 42, a value that is not in FileErrors, is stored and written
         // as is.
         return Make<file::FileCloseResponse>(
             [](file::FileCloseResponse& m) { m.set_error_code(static_cast<FileErrors>(42)); });
       },
       Bytes({0x08, 0x2A})},
      {"NO_MORE_ENTRIES alone",
       [] { return Make<dir::DirListResponse>([](dir::DirListResponse& m) { m.set_error_code(NO_MORE_ENTRIES); }); },
       Bytes({0x08, 0xF2, 0x27})},
      {"end-of-file reply, false and NO_ERROR",
       [] { return Make<file::FileEOFResponse>([](file::FileEOFResponse& m) { m.set_eof(false); }); }, ""},
      {"end-of-file reply, true",
       [] { return Make<file::FileEOFResponse>([](file::FileEOFResponse& m) { m.set_eof(true); }); },
       Bytes({0x10, 0x01})},
      {"time reply with a present zero time",
       [] {
         // An empty but present Timestamp is written as a zero-length field 2, unlike an unset
         // one, which writes nothing.
         return Make<file::FileGetTimeResponse>([](file::FileGetTimeResponse& m) { m.mutable_last_modification(); });
       },
       Bytes({0x12, 0x00})},
      {"listing reply at its end with an empty entry",
       [] {
         return Make<dir::DirListResponse>([](dir::DirListResponse& m) {
           m.set_error_code(NO_MORE_ENTRIES);
           m.mutable_entry();
         });
       },
       Bytes({0x08, 0xF2, 0x27, 0x12, 0x00})},
      {"listing reply with a 3-byte file x and no time",
       [] {
         return Make<dir::DirListResponse>([](dir::DirListResponse& m) {
           // Repeated mutable_entry calls return the same submessage, so the name and size end up
           // in one entry of five bytes.
           m.mutable_entry()->set_entry("x");
           m.mutable_entry()->set_size(3);
         });
       },
       Bytes({0x12, 0x05, 0x0A, 0x01, 0x78, 0x10, 0x03})},
      {"read reply carrying zero bytes in its data",
       [] {
         // The explicit length keeps both zero bytes. A bytes field is written with a length
         // prefix, so zeros pass through unchanged.
         return Make<file::FileReadResponse>([](file::FileReadResponse& m) { m.set_data(std::string("\0a\0", 3)); });
       },
       Bytes({0x12, 0x03, 0x00, 0x61, 0x00})},
      {"read reply with empty data",
       [] { return Make<file::FileReadResponse>([](file::FileReadResponse& m) { m.set_data(""); }); }, ""},
  };
}

// For each case: serialize, compare hex dumps, parse the expected bytes into a new instance of the
// same type, and require equality with the built message.
TEST(FileioWire, GoldenBytesSerializeAndParseBack) {
  for (const Golden& g : GoldenCases()) {
    SCOPED_TRACE(g.what);
    std::unique_ptr<Message> built = g.build();
    std::string out;
    ASSERT_TRUE(built->SerializeToString(&out));
    EXPECT_EQ(Hex(out), Hex(g.bytes));
    // New() creates an empty message of the same concrete type as built, owned here by the
    // unique_ptr.
    std::unique_ptr<Message> parsed(built->New());
    ASSERT_TRUE(parsed->ParseFromString(g.bytes));
    // MessageDifferencer treats an empty but present submessage as different from an absent one,
    // so the presence-only cases must parse back as present.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*parsed, *built)) << parsed->DebugString();
  }
}

// Each block states one parsing behavior of the generated code that the service and its clients
// depend on.
TEST(FileioWire, ParsingRules) {
  using namespace fileio;
  {
    SCOPED_TRACE("an empty payload is an envelope with no case");
    FileServiceProtocol m;
    ASSERT_TRUE(m.ParseFromString(""));
    EXPECT_EQ(m.operation_case(), FileServiceProtocol::OPERATION_NOT_SET);
  }
  {
    SCOPED_TRACE("the case set last on the wire wins");
    FileServiceProtocol m;
    // The first chunk sets file_request with an empty file_close. The second sets dir_request with
    // an empty dir_list, which clears the earlier case of the oneof.
    ASSERT_TRUE(m.ParseFromString(Bytes({0x0A, 0x02, 0x12, 0x00, 0x12, 0x02, 0x1A, 0x00})));
    EXPECT_EQ(m.operation_case(), FileServiceProtocol::kDirRequest);
    EXPECT_TRUE(m.dir_request().has_dir_list());
    EXPECT_FALSE(m.has_file_request());
  }
  {
    SCOPED_TRACE("two file_read cases merge");
    // file_read {handler 5, size 10}, then file_read {size 20}
    FileOperationRequest m;
    // Two occurrences of the same message field merge. The handler stays 5 from the first
    // occurrence, and the size is overwritten from 10 to 20.
    ASSERT_TRUE(m.ParseFromString(Bytes({0x1A, 0x04, 0x08, 0x05, 0x10, 0x0A, 0x1A, 0x02, 0x10, 0x14})));
    ASSERT_EQ(m.operation_case(), FileOperationRequest::kFileRead);
    EXPECT_EQ(m.file_read().handler(), 5u);
    EXPECT_EQ(m.file_read().size(), 20u);
  }
  {
    SCOPED_TRACE("an unknown field survives a parse and a serialization");
    // dir_request {dir_list {handler 1}}, then field 9 varint 7
    const std::string in = Bytes({0x12, 0x04, 0x1A, 0x02, 0x08, 0x01, 0x48, 0x07});
    FileServiceProtocol m;
    ASSERT_TRUE(m.ParseFromString(in));
    EXPECT_EQ(m.operation_case(), FileServiceProtocol::kDirRequest);
    std::string out;
    ASSERT_TRUE(m.SerializeToString(&out));
    EXPECT_EQ(Hex(out), Hex(in));
  }
  {
    SCOPED_TRACE("a known number with another wire type does not set a case");
    FileServiceProtocol m;
    // Field 1 arrives with varint wire type instead of length-delimited. It does not match
    // file_request, so it is kept as unknown and sets no case.
    ASSERT_TRUE(m.ParseFromString(Bytes({0x08, 0x01})));  // field 1 as a varint
    EXPECT_EQ(m.operation_case(), FileServiceProtocol::OPERATION_NOT_SET);
    std::string out;
    ASSERT_TRUE(m.SerializeToString(&out));
    EXPECT_EQ(Hex(out), "08 01");
  }
  {
    SCOPED_TRACE("a truncated tail fails the parse but keeps what was read");
    // complete file_request {file_close {handler 7}}, then a field 3 claiming 16 bytes
    FileServiceProtocol m;
    // The parse returns false, yet the fields read before the truncated field 3 remain set. A
    // caller that ignores the return value sees partial content.
    EXPECT_FALSE(m.ParseFromString(Bytes({0x0A, 0x04, 0x12, 0x02, 0x08, 0x07, 0x1A, 0x10, 0x00})));
    ASSERT_EQ(m.operation_case(), FileServiceProtocol::kFileRequest);
    EXPECT_EQ(m.file_request().file_close().handler(), 7u);
  }
  {
    SCOPED_TRACE("a bool encoded as 2 reads as true and is written as 1");
    fileio::common::FileDirEntry e;
    // Any nonzero varint reads as true for a bool field; serialization normalizes it to 1.
    ASSERT_TRUE(e.ParseFromString(Bytes({0x18, 0x02})));
    EXPECT_TRUE(e.directory());
    std::string out;
    ASSERT_TRUE(e.SerializeToString(&out));
    EXPECT_EQ(Hex(out), "18 01");
  }
  {
    SCOPED_TRACE("an open mode outside the enumeration reads back as itself");
    fileio::file::FileOpenRequest r;
    // 9 is beyond the last FileMode value, 6. The open enum still stores it unchanged rather than
    // replacing it with a default.
    ASSERT_TRUE(r.ParseFromString(Bytes({0x0A, 0x01, 0x61, 0x10, 0x09})));
    EXPECT_EQ(static_cast<int>(r.mode()), 9);
  }
  {
    SCOPED_TRACE("an open without mode is MWRITE, a read without size has size 0");
    fileio::file::FileOpenRequest r;
    // Absent fields read as their zero defaults. A missing mode is 0, which is MWRITE, so an open
    // without a mode opens for writing.
    ASSERT_TRUE(r.ParseFromString(Bytes({0x0A, 0x01, 0x61})));
    EXPECT_EQ(r.mode(), fileio::common::MWRITE);
    fileio::file::FileReadRequest read;
    ASSERT_TRUE(read.ParseFromString(Bytes({0x08, 0x01})));
    EXPECT_EQ(read.size(), 0u);
  }
  {
    SCOPED_TRACE("flags of create, remove and copy default to false");
    fileio::dir::DirCreateRequest create;
    fileio::dir::DirRemoveRequest remove;
    fileio::dir::DirCopyRequest copy;
    // Only the string fields are sent. dirname is field 1, and the copy destination is field 2.
    ASSERT_TRUE(create.ParseFromString(Bytes({0x0A, 0x01, 0x64})));
    ASSERT_TRUE(remove.ParseFromString(Bytes({0x0A, 0x01, 0x64})));
    ASSERT_TRUE(copy.ParseFromString(Bytes({0x0A, 0x01, 0x64, 0x12, 0x01, 0x65})));
    EXPECT_FALSE(create.parent());
    EXPECT_FALSE(remove.recursive());
    EXPECT_FALSE(copy.recursive());
    EXPECT_FALSE(copy.overwrite());
  }
}

// proto3 string fields are UTF-8 checked on parse, and a bad string deep inside a nested message
// fails the parse of the whole envelope.
TEST(FileioWire, InvalidUtf8InANameFailsTheWholeEnvelope) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // 0xFF is never valid in UTF-8, and 0xC3 is a lead byte with no continuation byte after it.
  const Case cases[] = {
      // file_request {file_open {filename "\xFF"}}
      {"file name", Bytes({0x0A, 0x05, 0x0A, 0x03, 0x0A, 0x01, 0xFF})},
      // dir_request {dir_open {dirname "\xC3"}}
      {"directory name", Bytes({0x12, 0x05, 0x0A, 0x03, 0x0A, 0x01, 0xC3})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fileio::FileServiceProtocol m;
    EXPECT_FALSE(m.ParseFromString(c.bytes));
  }
  // Bytes fields carry anything.
  fileio::file::FileWriteRequest w;
  // A bytes field is not UTF-8 checked, so arbitrary bytes parse and are returned unchanged.
  EXPECT_TRUE(w.ParseFromString(Bytes({0x12, 0x02, 0xFF, 0xFE})));
  EXPECT_EQ(w.data(), "\xFF\xFE");
}

// Serializing an entry name that is not valid UTF-8 still succeeds and writes the raw byte.
// Parsing that output fails, so a receiving peer rejects what a sender produced.
TEST(FileioWire, InvalidUtf8EntryNameIsStillSent) {
  fileio::common::FileDirEntry e;
  e.set_entry("\xFF");
  std::string out;
  EXPECT_TRUE(e.SerializeToString(&out));
  EXPECT_EQ(Hex(out), "0A 01 FF");
  fileio::common::FileDirEntry back;
  EXPECT_FALSE(back.ParseFromString(out));
}

}  // namespace
