#pragma once
// Orvane's XML document library: a small in-memory tree (elements, attributes called
// "variables", text, comments, CDATA sections, one document-type line and one header line),
// a tolerant single-pass parser and a fixed pretty-printer. The byte layout it writes is the
// contract between the management tools and the logon module, so it is exact: a header line,
// tab indentation, CR LF line ends, short forms for empty elements, and text items that keep
// their place between the child elements.
//
// All text is UTF-8 in std::string. UTF-16 appears only in UTF-16 files and in the conversion
// helpers. Nothing here is thread-safe: a document and its elements belong to one thread at a
// time; shared ownership keeps an element alive while a caller holds it.
//
// "Null" arguments: where a lookup or setter gives a missing name or value its own meaning,
// there is an overload taking `const char*` that accepts nullptr; string literals pick that
// overload, std::string and std::string_view the string_view one.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::xml {

// Result codes of parsing and saving.
enum XML_ERROR : std::int32_t {
  XML_OK = 0,
  XML_HEADER_ERROR = -2,   // header or document-type line misplaced or repeated
  XML_SYNTAX_ERROR = -3,   // attribute syntax; also a file that cannot be written whole
  XML_COMMENT_ERROR = -4,  // comment or CDATA misuse; GetVariableValue(nullptr) without variables
};

// The one exception the library raises (GetVariableValue(nullptr) on an element without
// variables). Code() is the XML_ERROR.
class XMLException : public std::runtime_error {
 public:
  explicit XMLException(XML_ERROR code);
  [[nodiscard]] XML_ERROR Code() const noexcept { return code_; }

 private:
  XML_ERROR code_;
};

// ---------------------------------------------------------------------------------------------
// Text helpers

// "&" -> "&amp;" (not before "#", so numeric references pass), ">" -> "&gt;", "<" -> "&lt;",
// '"' -> "&quot;". Apostrophes and everything else stay as they are.
std::string EscapeEntities(std::string_view text);
// Appends EscapeEntities(text) to out.
void AppendEscaped(std::string& out, std::string_view text);
// Decodes "&amp;", "&quot;", "&gt;" and "&lt;" in one left-to-right pass (so "&amp;lt;" reads
// "&lt;"); other references stay as they are. Text without "&" is returned unchanged.
std::string UnescapeEntities(std::string_view text);
// Removes leading and trailing bytes that the C library classifies as white space.
std::string Trim(std::string_view text);
std::string_view TrimView(std::string_view text) noexcept;

// UTF-8 <-> UTF-16 over the whole text (an embedded NUL is converted like any other code
// point). Every code point converts, including supplementary ones as surrogate pairs; an
// invalid sequence (bad lead or continuation byte, overlong form, surrogate code point, value
// above U+10FFFF, unpaired surrogate) becomes U+FFFD. Never fails.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
// The names the rest of the system uses for the two conversions.
inline std::u16string Utf8ToWide(std::string_view utf8) { return Utf8ToUtf16(utf8); }
inline std::string WideToUtf8(std::u16string_view utf16) { return Utf16ToUtf8(utf16); }

// Base64 with the standard alphabet and "=" padding. The encoder ends every line of 72
// characters with CR LF (also a last line of exactly 72); a shorter last line has no line end.
// The decoder skips CR, LF and any other byte outside the alphabet; an incomplete last group
// yields nothing.
std::string Base64Encode(std::span<const unsigned char> bytes);
std::vector<unsigned char> Base64Decode(std::string_view text);

// Integer values as callers read them. ReadIntPercentI is a "%i" scan: leading white space,
// optional sign, then hexadecimal after "0x", octal after a leading "0", else decimal.
// ReadIntDecimal reads leading white space, an optional sign and decimal digits. Both give 0
// for empty or unparsable text and clamp to the int range.
int ReadIntPercentI(std::string_view text) noexcept;
int ReadIntDecimal(std::string_view text) noexcept;

// printf-style formatting into a string of any length.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatStringV(const char* format, std::va_list args);

// A string that crosses between the UTF-8 documents and UTF-16 interfaces, held in both
// forms, built from either side. (The Windows design also kept a BSTR copy; this platform has
// no BSTR: callers that need a NUL-terminated wide string use Utf16().c_str().)
class TextConversion {
 public:
  TextConversion() = default;
  explicit TextConversion(std::string_view utf8);
  explicit TextConversion(std::u16string_view utf16);

  [[nodiscard]] const std::string& Utf8() const noexcept { return utf8_; }
  [[nodiscard]] const std::u16string& Utf16() const noexcept { return utf16_; }

 private:
  std::string utf8_;
  std::u16string utf16_;
};

// ---------------------------------------------------------------------------------------------
// Streaming base64 coders. Filter consumes the bytes from begin to end, writes its output at
// out and returns the new end of the output; Finish flushes what is pending and returns the
// end of the output. The caller provides room for MaxOutput(n) bytes (n: bytes passed to
// Filter since the last Finish, for Finish itself 0).

class MimeCoder {
 public:
  MimeCoder() = default;
  MimeCoder(const MimeCoder&) = default;
  MimeCoder& operator=(const MimeCoder&) = default;
  virtual ~MimeCoder() = default;

  virtual char* Filter(char* out, const char* begin, const char* end) = 0;
  virtual char* Finish(char* out) = 0;
};

class Base64Encoder final : public MimeCoder {
 public:
  // Bound on the output of Filter for `n` input bytes, together with the following Finish.
  static std::size_t MaxOutput(std::size_t n) noexcept;

  char* Filter(char* out, const char* begin, const char* end) override;
  char* Finish(char* out) override;

 private:
  char* PutGroup(char* out, unsigned a, unsigned b, unsigned c, int bytes);

  unsigned char pending_[4] = {};
  int count_ = 0;            // pending input bytes (0..2)
  std::size_t lineLength_ = 0;  // characters on the current output line
};

class Base64Decoder final : public MimeCoder {
 public:
  static std::size_t MaxOutput(std::size_t n) noexcept;

  char* Filter(char* out, const char* begin, const char* end) override;
  char* Finish(char* out) override;

 private:
  unsigned char pending_[4] = {};
  int count_ = 0;  // pending alphabet characters or "=" (0..3)
};

// ---------------------------------------------------------------------------------------------
// Items

// A text item: text plus the index of the child element before which it stands inside its
// element (-1: after the last child). Base of every other item.
class XMLContent {
 public:
  XMLContent() = default;
  explicit XMLContent(std::string_view text, std::int64_t position = -1);
  explicit XMLContent(std::string&& text, std::int64_t position = -1) noexcept;
  explicit XMLContent(const char* text, std::int64_t position = -1);  // nullptr: empty text
  XMLContent(const XMLContent&) = default;
  XMLContent(XMLContent&&) noexcept = default;
  XMLContent& operator=(const XMLContent&) = default;
  XMLContent& operator=(XMLContent&&) noexcept = default;
  virtual ~XMLContent() = default;

  [[nodiscard]] const std::string& GetText() const noexcept { return text_; }
  void SetText(std::string_view text);
  void SetText(std::string&& text) noexcept { text_ = std::move(text); }
  void SetText(const char* text);  // nullptr empties
  [[nodiscard]] std::int64_t GetPosition() const noexcept { return position_; }
  void SetPosition(std::int64_t position) noexcept { position_ = position; }

  // The bytes decoded from the text as base64 / the text becomes the base64 form of bytes.
  [[nodiscard]] std::vector<unsigned char> GetBinaryValue() const;
  void SetBinaryValue(std::span<const unsigned char> bytes);

  // The item's XML form; `raw` writes text as it is instead of escaped. Serialize returns
  // it, SerializeTo appends it to `out` (the document writer builds one buffer that way).
  [[nodiscard]] virtual std::string Serialize(bool raw) const;
  virtual void SerializeTo(std::string& out, bool raw) const;

 protected:
  std::string text_;
  std::int64_t position_ = -1;
};

// "<!--text-->", never escaped.
class XMLComment : public XMLContent {
 public:
  using XMLContent::XMLContent;
  void SerializeTo(std::string& out, bool raw) const override;
};

// "<![CDATA[text]]>", never escaped.
class XMLCData : public XMLContent {
 public:
  using XMLContent::XMLContent;
  void SerializeTo(std::string& out, bool raw) const override;
};

// "<!DOCTYPE text>", never escaped.
class XMLDocType : public XMLContent {
 public:
  using XMLContent::XMLContent;
  void SerializeTo(std::string& out, bool raw) const override;
};

// An attribute: a name ("v" by default) and a value (the inherited text). Its position is
// always -1. Writes name="value", both escaped unless raw.
class XMLVariable : public XMLContent {
 public:
  XMLVariable();
  explicit XMLVariable(std::string_view name, std::string_view value = {});

  [[nodiscard]] const std::string& GetName() const noexcept { return name_; }
  // Trailing spaces, tabs, CRs and LFs are removed from the name.
  void SetName(std::string_view name);
  [[nodiscard]] const std::string& GetValue() const noexcept { return text_; }
  void SetValue(std::string_view value);
  void SetValue(std::string&& value) noexcept { text_ = std::move(value); }
  void SetValue(const char* value);  // nullptr empties the value
  void SetValueInt(int value);         // "%i"
  [[nodiscard]] int GetValueInt() const noexcept;  // ReadIntPercentI of the value
  void Clear();                        // name and value emptied

  void SerializeTo(std::string& out, bool raw) const override;

 private:
  std::string name_;
};

// ---------------------------------------------------------------------------------------------
// Elements

class XMLElement;
using ElementList = std::vector<std::shared_ptr<XMLElement>>;
using VariableList = std::vector<std::shared_ptr<XMLVariable>>;
using ContentList = std::vector<std::shared_ptr<XMLContent>>;
using CommentList = std::vector<std::shared_ptr<XMLComment>>;
using CDataList = std::vector<std::shared_ptr<XMLCData>>;

// An element: a name ("e" by default) and five ordered lists (children, variables, contents,
// comments, CDATA sections). Every element has a process-wide unique id; a child records its
// parent's id, and GetParent finds the parent by that id from a root. Elements can share their
// lists (AddElement(const XMLElement&)); copies are deep. Deep trees are copied, written and
// destroyed without recursion.
class XMLElement {
 public:
  XMLElement();
  // Empty text gives "e"; text that begins with "<" is parsed as a whole document and this
  // element takes over its root (name, lists and ids); any other text is the name.
  explicit XMLElement(std::string_view text);
  explicit XMLElement(const char* text);  // nullptr gives "e"
  // Deep copy with fresh ids throughout; the copied children record the copy as their parent.
  XMLElement(const XMLElement& other);
  XMLElement& operator=(const XMLElement& other);
  // Moves keep the name, lists and ids.
  XMLElement(XMLElement&& other) noexcept;
  XMLElement& operator=(XMLElement&& other) noexcept;
  ~XMLElement();

  [[nodiscard]] const std::string& GetName() const noexcept { return name_; }
  void SetName(std::string_view name);

  [[nodiscard]] std::uint64_t GetId() const noexcept { return id_; }
  [[nodiscard]] std::uint64_t GetParentId() const noexcept { return parentId_; }
  void SetParentId(std::uint64_t id) noexcept { parentId_ = id; }

  // The first child named exactly `name`; with `create`, a missing one is appended. Empty
  // when not found (and for a null name).
  std::shared_ptr<XMLElement> FindElement(std::string_view name, bool create = false);
  std::shared_ptr<XMLElement> FindElement(const char* name, bool create = false);

  // Appends a child built as by XMLElement(text) and returns it.
  std::shared_ptr<XMLElement> AddElement(std::string_view text);
  std::shared_ptr<XMLElement> AddElement(const char* text);
  // Appends a child with the same name that shares the lists of `element` (a change through
  // either is seen by both); the child has its own fresh id.
  std::shared_ptr<XMLElement> AddElement(const XMLElement& element);
  // Appends a deep copy of `element`.
  std::shared_ptr<XMLElement> AddElementCopy(const XMLElement& element);
  // Appends `element` itself as a child (records this element as its parent).
  std::shared_ptr<XMLElement> AddElement(std::shared_ptr<XMLElement> element);
  // Removes the child that is this very object; returns the number of children left.
  std::size_t RemoveElement(const XMLElement* child);

  // The element under `root` (depth-first, root last) whose id is this element's parent id;
  // nullptr when there is none.
  [[nodiscard]] XMLElement* GetParent(XMLElement& root) const;

  // The first variable named exactly `name`; with `create`, a missing one is appended with
  // the value `def`. Empty when not found (and for a null name).
  std::shared_ptr<XMLVariable> FindVariable(std::string_view name, bool create = false,
                                            std::string_view def = {});
  std::shared_ptr<XMLVariable> FindVariable(const char* name, bool create = false,
                                            std::string_view def = {});
  // The value of `name`, creating the variable with an empty value when it is missing.
  // With nullptr: the value of the first variable; throws XMLException(XML_COMMENT_ERROR)
  // when there are no variables.
  std::string GetVariableValue(std::string_view name);
  std::string GetVariableValue(const char* name);
  // Appends a variable (no check for an existing name; a null value is empty).
  std::shared_ptr<XMLVariable> AddVariable(std::string_view name, std::string_view value = {});
  std::shared_ptr<XMLVariable> AddVariable(std::string_view name, const char* value);

  std::shared_ptr<XMLContent> AddContent(std::string_view text, std::int64_t position = -1);
  std::shared_ptr<XMLComment> AddComment(std::string_view text, std::int64_t position = -1);
  std::shared_ptr<XMLCData> AddCData(std::string_view text, std::int64_t position = -1);

  // The first content item's text, trimmed; empty when there are no contents.
  [[nodiscard]] std::string GetContent() const;

  // The lists themselves (count, index, clear, ...).
  ElementList& GetChildren();
  VariableList& GetVariables();
  ContentList& GetContents();
  CommentList& GetComments();
  CDataList& GetCDatas();
  [[nodiscard]] const ElementList& GetChildren() const noexcept;
  [[nodiscard]] const VariableList& GetVariables() const noexcept;
  [[nodiscard]] const ContentList& GetContents() const noexcept;
  [[nodiscard]] const CommentList& GetComments() const noexcept;
  [[nodiscard]] const CDataList& GetCDatas() const noexcept;

  // Empties the name to "e" and clears all five lists (the id stays).
  void Reset();

  // This element written at indent `level` (tabs), as the document writer writes it.
  [[nodiscard]] std::string Serialize(std::size_t level = 0) const;
  void SerializeTo(std::string& out, std::size_t level = 0) const;

 private:
  struct Lists {
    ElementList children;
    VariableList variables;
    ContentList contents;
    CommentList comments;
    CDataList cdatas;
  };
  Lists& MutableLists() const;
  [[nodiscard]] bool IsEmpty() const noexcept;
  void DeepCopyFrom(const XMLElement& other);
  void ReleaseTree() noexcept;

  std::string name_;
  mutable std::shared_ptr<Lists> lists_;  // allocated on first use; shared by AddElement(elem)
  std::uint64_t parentId_ = 0;
  std::uint64_t id_;

  friend class XMLDocument;
  friend class Parser;
};

// ---------------------------------------------------------------------------------------------
// Documents

// The header line's three values: "1.0", "UTF-8" and "yes" after Reset.
class XMLHeader {
 public:
  XMLHeader();
  void Reset();
  XMLVariable& GetVersion() noexcept { return version_; }
  XMLVariable& GetEncoding() noexcept { return encoding_; }
  XMLVariable& GetStandalone() noexcept { return standalone_; }
  [[nodiscard]] const XMLVariable& GetVersion() const noexcept { return version_; }
  [[nodiscard]] const XMLVariable& GetEncoding() const noexcept { return encoding_; }
  [[nodiscard]] const XMLVariable& GetStandalone() const noexcept { return standalone_; }

 private:
  XMLVariable version_;
  XMLVariable encoding_;
  XMLVariable standalone_;
};

// A whole document: header, document type, the comments outside the root, and the root.
// Strings given to it are XML text; file names are std::filesystem::path.
class XMLDocument {
 public:
  XMLDocument();
  // Loads the file when it can be read; a missing or unreadable file gives the empty
  // document. The parse result is dropped (use Load to see it).
  explicit XMLDocument(const std::filesystem::path& file);
  // Parses the text; the result is dropped (use Parse to see it).
  explicit XMLDocument(std::string_view text);
  explicit XMLDocument(const std::string& text) : XMLDocument(std::string_view(text)) {}
  explicit XMLDocument(const char* text) : XMLDocument(std::string_view(text ? text : "")) {}
  // Copies are deep; moves keep the elements (and their ids).
  XMLDocument(const XMLDocument& other);
  XMLDocument& operator=(const XMLDocument& other);
  XMLDocument(XMLDocument&&) noexcept = default;
  XMLDocument& operator=(XMLDocument&&) noexcept = default;
  ~XMLDocument() = default;

  // Resets the document to the empty one: root "e" without content, no document type, no
  // document comments, default header.
  void Clear();

  // Reads the whole file (UTF-16 LE after FF FE, UTF-8 with or without EF BB BF; the text
  // ends at its first NUL) and parses it; the file becomes the document's own file name. A
  // file that cannot be read gives XML_SYNTAX_ERROR and leaves the document as it was.
  int Load(const std::filesystem::path& file);
  // Parses text into the document (which is not cleared first). Empty text returns XML_OK.
  int Parse(std::string_view text);
  // Whether the last Load or Parse read its text whole: it returned XML_OK, a text that is not
  // blank had a root element, and the text did not end inside a tag, an attribute value, a
  // comment, a CDATA section, the header or the document type, nor with an element still open;
  // for Load also that the file could be read and held no NUL byte. The tolerant reader keeps
  // what it got either way; a caller that would write the document back over its file checks
  // this first, so that a damaged file is never replaced by the part that could be read.
  [[nodiscard]] bool ReadCompletely() const noexcept { return readCompletely_; }

  [[nodiscard]] std::string Serialize() const;
  // Writes Serialize() to the document's own file / to `file` (the own name stays). UTF-16
  // LE with FF FE when the header's encoding is exactly "UTF-16", else UTF-8 with EF BB BF.
  // The file is replaced atomically: a failure leaves the old file whole, and the new bytes
  // are written to an unnamed file that gets a name only once complete (where the file
  // system cannot, to a hidden ".<name>.XXXXXX" beside it), so a crash leaves at most a
  // complete hidden copy. A new file gets mode 0600; an existing file keeps its mode.
  // Returns XML_OK or XML_SYNTAX_ERROR.
  int Save() const;
  int Save(const std::filesystem::path& file) const;
  // As Save(file), but the file gets exactly `mode` (permission bits) whatever it had before.
  int Save(const std::filesystem::path& file, std::filesystem::perms mode) const;

  [[nodiscard]] const std::filesystem::path& GetFileName() const noexcept { return fileName_; }
  XMLHeader& GetHeader() noexcept { return header_; }
  [[nodiscard]] const XMLHeader& GetHeader() const noexcept { return header_; }
  XMLDocType& GetDocType() noexcept { return docType_; }
  [[nodiscard]] const XMLDocType& GetDocType() const noexcept { return docType_; }
  CommentList& GetComments() noexcept { return comments_; }
  [[nodiscard]] const CommentList& GetComments() const noexcept { return comments_; }
  XMLElement& GetRootElement() noexcept { return root_; }
  [[nodiscard]] const XMLElement& GetRootElement() const noexcept { return root_; }

 private:
  std::filesystem::path fileName_;
  XMLHeader header_;
  XMLDocType docType_;
  CommentList comments_;
  XMLElement root_;
  bool readCompletely_ = true;

  friend class Parser;
};

}  // namespace orvane::xml
