// The fixed pretty-printer: header line, tab indentation, CR LF line ends, short forms for
// empty elements, and text items written before the child whose index is their position.
#include <algorithm>
#include <array>
#include <limits>

#include "internal.hpp"
#include "orvane/xml/xml.hpp"

namespace orvane::xml {

namespace {

// Indentation stops growing at this depth: past it every level is written with this many
// tabs. Real documents are a handful of levels deep; the cap keeps the output of a
// pathologically deep tree linear in its size instead of quadratic.
constexpr std::size_t kMaxIndent = 64;

constexpr std::size_t kNowhere = std::numeric_limits<std::size_t>::max();

void Indent(std::string& out, std::size_t level) { out.append(std::min(level, kMaxIndent), '\t'); }

// The place of an item among `children` children: 0..children, or kNowhere for a position
// that is never written.
std::size_t PlaceOf(std::int64_t position, std::size_t children) noexcept {
  if (position == -1) return children;
  if (position < 0 || static_cast<std::uint64_t>(position) > children) return kNowhere;
  return static_cast<std::size_t>(position);
}

template <class List>
bool InPlaceOrder(const List& items, std::size_t children) {
  std::size_t last = 0;
  for (const auto& item : items) {
    if (!item) continue;
    const std::size_t place = PlaceOf(item->GetPosition(), children);
    if (place == kNowhere) continue;
    if (place < last) return false;
    last = place;
  }
  return true;
}

template <class List>
std::vector<std::size_t> PlaceOrder(const List& items, std::size_t children) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i] && PlaceOf(items[i]->GetPosition(), children) != kNowhere) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return PlaceOf(items[a]->GetPosition(), children) < PlaceOf(items[b]->GetPosition(), children);
  });
  return order;
}

// Writes the items of one list that stand at `place`, advancing `cursor`. Without `order`
// the list is already in place order.
template <class List>
void WriteItemsAt(std::string& out, const List& items, std::size_t& cursor,
                  const std::vector<std::size_t>* order, std::size_t place, std::size_t children,
                  std::size_t level) {
  const std::size_t count = order ? order->size() : items.size();
  while (cursor < count) {
    const auto& item = items[order ? (*order)[cursor] : cursor];
    const std::size_t at = item ? PlaceOf(item->GetPosition(), children) : kNowhere;
    if (at == kNowhere) {
      ++cursor;
      continue;
    }
    if (at != place) return;
    Indent(out, level);
    item->SerializeTo(out, false);
    out += "\r\n";
    ++cursor;
  }
}

// One element being written: which child comes next and how far each item list has got.
struct Frame {
  const XMLElement* element;
  std::size_t level;
  std::size_t nextChild = 0;
  std::array<std::size_t, 3> cursor{};
  std::unique_ptr<std::array<std::vector<std::size_t>, 3>> order;  // only when out of order

  Frame(const XMLElement& e, std::size_t l) : element(&e), level(l) {
    const std::size_t children = e.GetChildren().size();
    if (!InPlaceOrder(e.GetContents(), children) || !InPlaceOrder(e.GetComments(), children) ||
        !InPlaceOrder(e.GetCDatas(), children)) {
      order = std::make_unique<std::array<std::vector<std::size_t>, 3>>();
      (*order)[0] = PlaceOrder(e.GetContents(), children);
      (*order)[1] = PlaceOrder(e.GetComments(), children);
      (*order)[2] = PlaceOrder(e.GetCDatas(), children);
    }
  }

  // Contents, then comments, then CDATA sections.
  void WriteItems(std::string& out, std::size_t place) {
    const std::size_t children = element->GetChildren().size();
    WriteItemsAt(out, element->GetContents(), cursor[0], order ? &(*order)[0] : nullptr, place,
                 children, level);
    WriteItemsAt(out, element->GetComments(), cursor[1], order ? &(*order)[1] : nullptr, place,
                 children, level);
    WriteItemsAt(out, element->GetCDatas(), cursor[2], order ? &(*order)[2] : nullptr, place,
                 children, level);
  }
};

// Element names are escaped like text. The tolerant reader can also build names that would
// not read back as written: one with "=" (it would start an attribute), one that begins with
// "!", "?" or "/" (a comment, CDATA section, header, document type or end tag), one that ends
// with "/" (an empty-element end) or, for the root's end tag, with "?" (a header end). Such names are
// written so that they read back: "=" as the reference "&#61;", and a space between the name
// and what would join it. Ordinary names are written as they are.
//
// An empty name is written as a vertical tab: the reader ends a name at white space (space,
// tab, CR, LF) and trims C white space from it, so "<\v " reads as an empty name whatever
// follows. Written as nothing, the next white space would end the name only after the first
// bytes of an attribute name, and a "/>" right after it would keep the reader's placeholder.
void AppendName(std::string& out, std::string_view name) {
  if (name.empty()) {
    out += '\v';
    return;
  }
  for (std::size_t equals; (equals = name.find('=')) != std::string_view::npos;) {
    AppendEscaped(out, name.substr(0, equals));
    out += "&#61;";
    name.remove_prefix(equals + 1);
  }
  AppendEscaped(out, name);
}

bool NeedsSpaceBefore(std::string_view name) {
  return !name.empty() && (name.front() == '!' || name.front() == '?' || name.front() == '/');
}

bool NeedsSpaceAfter(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '?');
}

void WriteEndTag(std::string& out, std::string_view name) {
  out += "</";
  if (NeedsSpaceBefore(name)) out += ' ';
  AppendName(out, name);
  if (NeedsSpaceAfter(name)) out += ' ';
  out += ">\r\n";
}

// Writes the start of an element; returns whether it has a body (and so an end tag).
bool WriteStart(std::string& out, const XMLElement& e, std::size_t level) {
  Indent(out, level);
  const std::string_view name = e.GetName();
  out += '<';
  if (NeedsSpaceBefore(name)) out += ' ';
  AppendName(out, name);
  if (NeedsSpaceAfter(name)) out += ' ';
  const bool noItems = e.GetChildren().empty() && e.GetContents().empty() &&
                       e.GetComments().empty() && e.GetCDatas().empty();
  if (noItems && e.GetVariables().empty()) {
    out += " />";
    return false;
  }
  for (const auto& variable : e.GetVariables()) {
    if (!variable) continue;
    out += ' ';
    variable->SerializeTo(out, false);
  }
  if (noItems) {
    out += "/>\r\n";
    return false;
  }
  out += ">\r\n";
  return true;
}

// Bytes needed for the tree without entity expansion: enough for one reservation.
std::size_t EstimateSize(const XMLElement& root, std::size_t level) {
  std::size_t total = 0;
  std::vector<std::pair<const XMLElement*, std::size_t>> pending{{&root, level}};
  while (!pending.empty()) {
    const auto [e, l] = pending.back();
    pending.pop_back();
    const std::size_t indent = std::min(l, kMaxIndent);
    total += 2 * (indent + e->GetName().size()) + 10;
    for (const auto& v : e->GetVariables()) {
      if (v) total += v->GetName().size() + v->GetValue().size() + 4;
    }
    const auto add_items = [&](const auto& items) {
      for (const auto& item : items) {
        if (item) total += item->GetText().size() + indent + 16;
      }
    };
    add_items(e->GetContents());
    add_items(e->GetComments());
    add_items(e->GetCDatas());
    for (const auto& child : e->GetChildren()) {
      if (child) pending.emplace_back(child.get(), l + 1);
    }
  }
  return total;
}

}  // namespace

void XMLElement::SerializeTo(std::string& out, std::size_t level) const {
  if (!WriteStart(out, *this, level)) return;
  std::vector<Frame> stack;
  stack.emplace_back(*this, level);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const ElementList& children = frame.element->GetChildren();
    if (frame.nextChild < children.size()) {
      const std::size_t i = frame.nextChild++;
      frame.WriteItems(out, i);
      const XMLElement* child = children[i].get();
      const std::size_t childLevel = frame.level + 1;
      if (child && WriteStart(out, *child, childLevel)) stack.emplace_back(*child, childLevel);
      continue;
    }
    frame.WriteItems(out, children.size());
    Indent(out, frame.level);
    WriteEndTag(out, frame.element->GetName());
    stack.pop_back();
  }
}

std::string XMLElement::Serialize(std::size_t level) const {
  std::string out;
  out.reserve(EstimateSize(*this, level));
  SerializeTo(out, level);
  return out;
}

std::string XMLDocument::Serialize() const {
  std::string out;
  std::size_t size = 80 + docType_.GetText().size() + EstimateSize(root_, 0);
  for (const auto& comment : comments_) {
    if (comment) size += comment->GetText().size() + 9;
  }
  out.reserve(size);
  out += "<?xml version=\"";
  out += header_.GetVersion().GetValue();
  out += "\" encoding=\"";
  out += header_.GetEncoding().GetValue();
  out += "\" standalone=\"";
  out += header_.GetStandalone().GetValue();
  out += "\" ?>\r\n";
  if (!detail::ReadableDocType(docType_.GetText()).empty()) {
    docType_.SerializeTo(out, false);
    out += "\r\n";
  }
  for (const auto& comment : comments_) {
    if (!comment) continue;
    comment->SerializeTo(out, false);
    out += "\r\n";
  }
  root_.SerializeTo(out, 0);
  return out;
}

}  // namespace orvane::xml
