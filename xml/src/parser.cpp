// The tolerant parser. It walks the text once with a small state (header, document type,
// comment, CDATA, attribute, tag and name flags) and feeds events to the document. Runs of
// ordinary bytes are taken in bulk: in text and in attribute values only a few bytes can
// change the state, so the parser jumps to the next of them and takes everything before it
// straight from the input. Open elements are kept on a stack, so an element end finds its
// parent at once.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "internal.hpp"
#include "orvane/xml/xml.hpp"

namespace orvane::xml {

namespace {

using detail::IsXmlSpace;

// The parser's text buffer. While the bytes it holds are one run of the input it only
// remembers where that run is; it copies them only when non-adjacent bytes join.
class TextBuffer {
 public:
  [[nodiscard]] bool Empty() const noexcept { return size_ == 0; }

  void Append(const char* p, std::size_t n) {
    if (n == 0) return;
    if (owned_) {
      own_.append(p, n);
      size_ = own_.size();
    } else if (size_ == 0) {
      begin_ = p;
      size_ = n;
    } else if (begin_ + size_ == p) {
      size_ += n;
    } else {
      own_.assign(begin_, size_);
      own_.append(p, n);
      owned_ = true;
      size_ = own_.size();
    }
  }

  void Clear() noexcept {
    size_ = 0;
    owned_ = false;
    own_.clear();
  }

  [[nodiscard]] std::string_view View() const noexcept {
    return owned_ ? std::string_view(own_) : std::string_view(begin_, size_);
  }

  // The bytes as a string; the buffer is emptied.
  std::string Take() {
    std::string text = owned_ ? std::move(own_) : std::string(begin_, size_);
    own_ = std::string();
    size_ = 0;
    owned_ = false;
    return text;
  }

  // The bytes entity-decoded; the buffer is emptied.
  std::string TakeUnescaped() {
    const std::string_view view = View();
    if (view.find('&') == std::string_view::npos) return Take();
    std::string text;
    text.reserve(view.size());
    detail::AppendUnescaped(text, view);
    Clear();
    return text;
  }

 private:
  const char* begin_ = nullptr;
  std::size_t size_ = 0;
  std::string own_;
  bool owned_ = false;
};

}  // namespace

// Where the parser stands with the header line and with the document-type line.
enum class Line : std::uint8_t { kNotSeen, kOpen, kClosed };

// Where the parser stands with an attribute (or a header value).
enum class Attribute : std::uint8_t { kNone, kAfterEquals, kInQuotes };

class Parser {
 public:
  Parser(XMLDocument& document, std::string_view text)
      : document_(document), p_(text.data()), end_(text.data() + text.size()) {}

  int Run();
  // After Run: the text ended outside every tag, value, comment, section and element. (The
  // root's end tag is done at its "</": what follows it up to ">" cannot hold content.)
  [[nodiscard]] bool EndedCleanly() const noexcept {
    return open_.empty() && !inComment_ && !inCData_ && attribute_ == Attribute::kNone &&
           outsideTag_ && header_ != Line::kOpen && docType_ != Line::kOpen;
  }
  [[nodiscard]] bool SawRoot() const noexcept { return sawRoot_; }

 private:
  [[nodiscard]] XMLElement* Current() const noexcept { return open_.empty() ? nullptr : open_.back(); }

  // Case-insensitive keyword test at the current position (keywords are lower case).
  [[nodiscard]] bool At(std::string_view keyword) const noexcept {
    return detail::StartsWithKeyword(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), keyword);
  }

  // Adds one byte to the buffer, except white space while the buffer is empty.
  void AddByte() {
    if (!(IsXmlSpace(*p_) && buffer_.Empty())) buffer_.Append(p_, 1);
    ++p_;
  }

  void SkipSpaceIfBufferEmpty() noexcept {
    if (!buffer_.Empty()) return;
    while (p_ < end_ && IsXmlSpace(*p_)) ++p_;
  }

  bool FastText();
  bool FastValue();
  int Terminated(std::string_view terminator, bool cdata);

  // A non-empty buffer becomes a content item of the current element at `position`.
  void FlushContent(std::int64_t position);
  void FlushBeforeSection();
  void CompleteName();

  int HeaderStart();
  int HeaderEnd();
  int DocTypeStart();
  void DocTypeEnd();
  int NameEnd();
  int ValueEnd();
  int CDataStart();
  void ElementStart();
  void ElementEnd();

  XMLDocument& document_;
  const char* p_;
  const char* const end_;
  const char* nextTagOpen_ = nullptr;  // the next "<" at or after p_, once looked up

  Line header_ = Line::kNotSeen;
  Line docType_ = Line::kNotSeen;
  Attribute attribute_ = Attribute::kNone;
  bool inComment_ = false;
  bool inCData_ = false;
  bool readingName_ = false;
  bool outsideTag_ = true;
  bool closingTag_ = false;
  std::vector<XMLElement*> open_;  // open elements, innermost last
  TextBuffer buffer_;
  std::string pendingName_;  // name of the attribute being read
  std::int64_t commentPosition_ = -1;
  bool sawRoot_ = false;
};

int Parser::Run() {
  while (p_ < end_) {
    // 1, 2: inside a CDATA section or a comment everything up to its terminator is its text.
    if (inCData_) {
      if (const int r = Terminated("]]>", true)) return r;
      continue;
    }
    if (inComment_) {
      if (const int r = Terminated("-->", false)) return r;
      continue;
    }
    XMLElement* current = Current();

    // Bulk runs of text and attribute values.
    if (current && header_ != Line::kOpen && docType_ != Line::kOpen && !readingName_) {
      if (outsideTag_ && !closingTag_ && attribute_ == Attribute::kNone) {
        if (FastText()) continue;
      } else if (!outsideTag_ && attribute_ == Attribute::kInQuotes) {
        if (FastValue()) continue;
      }
    }

    // 3: header and document type outside the elements; the end of an element's name.
    if (!current) {
      if (At("<?xml ")) {
        p_ += 6;
        if (const int r = HeaderStart()) return r;
        continue;
      }
      if (At("?>")) {
        p_ += 2;
        if (const int r = HeaderEnd()) return r;
        continue;
      }
      if (At("<!doctype ")) {
        p_ += 10;
        if (const int r = DocTypeStart()) return r;
        continue;
      }
      if (*p_ == '>' && docType_ == Line::kOpen) {
        ++p_;
        DocTypeEnd();
        continue;
      }
    } else if (readingName_ && attribute_ == Attribute::kNone && IsXmlSpace(*p_) && !buffer_.Empty()) {
      // White space ends the name, but not inside an attribute: the buffer holds its value.
      CompleteName();
      ++p_;
      continue;
    }

    // 4: comments and CDATA sections start between tags or outside the elements.
    if (outsideTag_ || !current) {
      if (At("<!--")) {
        p_ += 4;
        FlushBeforeSection();
        inComment_ = true;
        continue;
      }
      if (At("<![cdata[")) {
        p_ += 9;
        if (const int r = CDataStart()) return r;
        continue;
      }
    }

    // 5: attribute syntax inside the header or a start tag.
    if (header_ == Line::kOpen || (current && !outsideTag_)) {
      if (*p_ == '=' && attribute_ != Attribute::kInQuotes) {
        ++p_;
        if (const int r = NameEnd()) return r;
        continue;
      }
      if (*p_ == '"' && attribute_ == Attribute::kAfterEquals) {
        ++p_;
        buffer_.Clear();
        attribute_ = Attribute::kInQuotes;
        continue;
      }
      if (*p_ == '"' && attribute_ == Attribute::kInQuotes) {
        ++p_;
        if (const int r = ValueEnd()) return r;
        continue;
      }
    }

    // 6: attribute text and the document type text.
    if (attribute_ != Attribute::kNone || docType_ == Line::kOpen) {
      AddByte();
      continue;
    }

    // 7: tags.
    if (outsideTag_ && current && At("</")) {
      p_ += 2;
      FlushContent(-1);
      ElementEnd();
      closingTag_ = true;
      continue;
    }
    if (outsideTag_ && *p_ == '<') {
      ++p_;
      if (current) FlushContent(static_cast<std::int64_t>(current->GetChildren().size()));
      else buffer_.Clear();
      ElementStart();
      outsideTag_ = false;
      continue;
    }
    if (At("/>")) {
      p_ += 2;
      if (current && readingName_ && !buffer_.Empty()) CompleteName();
      readingName_ = false;  // a name not begun keeps the placeholder; text after it is no name
      ElementEnd();
      outsideTag_ = true;
      continue;
    }
    if (*p_ == '>' && current && (!outsideTag_ || closingTag_)) {
      ++p_;
      if (readingName_) CompleteName();
      closingTag_ = false;
      buffer_.Clear();
      outsideTag_ = true;
      continue;
    }
    AddByte();
  }
  return XML_OK;
}

// Text between tags: everything up to the next "<" or "/" joins the buffer.
bool Parser::FastText() {
  SkipSpaceIfBufferEmpty();
  if (p_ == end_) return true;
  // The next "<" is remembered, so runs with many "/" (base64) cost one scan in all.
  if (nextTagOpen_ == nullptr || nextTagOpen_ < p_) {
    const auto* lt = static_cast<const char*>(std::memchr(p_, '<', static_cast<std::size_t>(end_ - p_)));
    nextTagOpen_ = lt ? lt : end_;
  }
  const auto* slash =
      static_cast<const char*>(std::memchr(p_, '/', static_cast<std::size_t>(nextTagOpen_ - p_)));
  const char* stop = slash ? slash : nextTagOpen_;
  if (stop == p_) return false;
  buffer_.Append(p_, static_cast<std::size_t>(stop - p_));
  p_ = stop;
  return true;
}

// An attribute value: everything up to the closing quote joins the buffer.
bool Parser::FastValue() {
  SkipSpaceIfBufferEmpty();
  if (p_ == end_) return true;
  const auto* quote = static_cast<const char*>(std::memchr(p_, '"', static_cast<std::size_t>(end_ - p_)));
  const char* stop = quote ? quote : end_;
  if (stop == p_) return false;
  buffer_.Append(p_, static_cast<std::size_t>(stop - p_));
  p_ = stop;
  return true;
}

// The text of a comment or CDATA section up to its terminator.
int Parser::Terminated(std::string_view terminator, bool cdata) {
  const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
  const std::size_t at = rest.find(terminator);
  if (at == std::string_view::npos) return XML_COMMENT_ERROR;
  buffer_.Clear();
  buffer_.Append(p_, at);
  p_ += at + terminator.size();
  XMLElement* current = Current();
  if (cdata) {
    inCData_ = false;
    current->AddCData({}, static_cast<std::int64_t>(current->GetChildren().size()))
        ->SetText(buffer_.Take());
    return XML_OK;
  }
  inComment_ = false;
  if (current) {
    commentPosition_ = static_cast<std::int64_t>(current->GetChildren().size());
    current->AddComment({}, commentPosition_)->SetText(buffer_.Take());
  } else {
    document_.comments_.push_back(std::make_shared<XMLComment>(buffer_.Take(), commentPosition_));
  }
  return XML_OK;
}

void Parser::FlushContent(std::int64_t position) {
  XMLElement* current = Current();
  if (!current || buffer_.Empty()) return;
  current->GetContents().push_back(std::make_shared<XMLContent>(buffer_.TakeUnescaped(), position));
}

// Text before a comment or CDATA section becomes a content item in front of it. Inside an
// end tag the buffer holds the tag's name, which is dropped (at the tag's ">" otherwise).
void Parser::FlushBeforeSection() {
  if (closingTag_) {
    buffer_.Clear();
    return;
  }
  const XMLElement* current = Current();
  FlushContent(static_cast<std::int64_t>(current ? current->GetChildren().size() : 0));
}

void Parser::CompleteName() {
  XMLElement* current = Current();
  const std::string_view name = TrimView(buffer_.View());
  current->name_.clear();
  detail::AppendUnescaped(current->name_, name);
  readingName_ = false;
  buffer_.Clear();
}

int Parser::HeaderStart() {
  if (header_ != Line::kNotSeen) return XML_HEADER_ERROR;
  header_ = Line::kOpen;
  return XML_OK;
}

int Parser::HeaderEnd() {
  if (header_ != Line::kOpen) return XML_HEADER_ERROR;
  header_ = Line::kClosed;
  return XML_OK;
}

// Stray bytes read before the keyword are not part of the document type (they could hold a
// ">", which would end the line early when it is read again).
int Parser::DocTypeStart() {
  if (docType_ != Line::kNotSeen) return XML_HEADER_ERROR;
  docType_ = Line::kOpen;
  buffer_.Clear();
  return XML_OK;
}

void Parser::DocTypeEnd() {
  docType_ = Line::kClosed;
  document_.docType_.SetText(buffer_.Take());
}

int Parser::NameEnd() {
  const auto take_name = [this] {
    std::string_view name = buffer_.View();
    while (!name.empty() && IsXmlSpace(name.back())) name.remove_suffix(1);
    pendingName_.clear();
    detail::AppendUnescaped(pendingName_, name);
    attribute_ = Attribute::kAfterEquals;
    buffer_.Clear();
  };
  if (header_ == Line::kOpen) {
    if (attribute_ != Attribute::kNone) return XML_SYNTAX_ERROR;
    take_name();
  }
  if (Current()) {
    if (attribute_ != Attribute::kNone) return XML_SYNTAX_ERROR;
    take_name();
  }
  return XML_OK;
}

int Parser::ValueEnd() {
  if (header_ == Line::kOpen) {
    if (attribute_ != Attribute::kInQuotes) return XML_SYNTAX_ERROR;
    attribute_ = Attribute::kNone;
    XMLHeader& header = document_.header_;
    std::string value = buffer_.Take();
    if (pendingName_ == "version") header.GetVersion().SetValue(std::move(value));
    else if (pendingName_ == "encoding") header.GetEncoding().SetValue(std::move(value));
    else if (pendingName_ == "standalone") header.GetStandalone().SetValue(std::move(value));
  }
  if (XMLElement* current = Current()) {
    if (attribute_ != Attribute::kInQuotes) return XML_SYNTAX_ERROR;
    attribute_ = Attribute::kNone;
    auto variable = std::make_shared<XMLVariable>(pendingName_);
    variable->SetValue(buffer_.TakeUnescaped());
    current->GetVariables().push_back(std::move(variable));
  }
  return XML_OK;
}

int Parser::CDataStart() {
  if (inCData_ || !Current()) return XML_COMMENT_ERROR;
  FlushBeforeSection();
  inCData_ = true;
  return XML_OK;
}

void Parser::ElementStart() {
  if (XMLElement* current = Current()) {
    auto child = std::make_shared<XMLElement>();
    child->name_ = "el";
    child->parentId_ = current->id_;
    current->GetChildren().push_back(child);
    open_.push_back(child.get());
  } else {
    open_.push_back(&document_.root_);
    sawRoot_ = true;
  }
  readingName_ = true;
}

void Parser::ElementEnd() {
  if (!open_.empty()) open_.pop_back();
}

int XMLDocument::Parse(std::string_view text) {
  readCompletely_ = true;
  if (text.empty()) return XML_OK;
  Parser parser(*this, text);
  const int result = parser.Run();
  const bool blank = std::all_of(text.begin(), text.end(), [](char c) { return IsXmlSpace(c); });
  readCompletely_ = result == XML_OK && parser.EndedCleanly() && (parser.SawRoot() || blank);
  return result;
}

}  // namespace orvane::xml
