#pragma once
// A direct reader for the model elements of the three OpenCV recognisers.
//
// OpenCV's own reader takes a model element as XML text: the element is written out again
// (tens of megabytes of numbers), parsed into OpenCV's node tree and only then copied into the
// recogniser's matrices. This reader takes the numbers straight from the document's texts into
// the matrices with std::from_chars, and gives the recogniser OpenCV's reader would give, every
// matrix bit for bit: the same number forms are accepted with the same meaning (a token with a
// '.' or an 'e' after its digits is a real read as a double and, for a float matrix, rounded to
// float from that double; other tokens are integers).
//
// It reads only the shapes OpenCV writes for these recognisers. Anything else (another
// structure, an attribute, a number form it does not take, such as "+1", "010", ".Inf" or an
// integer beyond int) makes it answer nothing, and the caller reads the element with OpenCV's
// reader, which decides what such an element means. So the answer is always OpenCV's.
#include <orvane/recognition/models.hpp>
#include <orvane/xml/xml.hpp>

#include <opencv2/face.hpp>

namespace orvane::recognition::detail {

// The recogniser of `method` (Eigenfaces, Fisherfaces or LBPH) created with `threshold` and
// then given the model element's state, as ReadModelElement would; null when the element is
// not in a form this reader takes (never for one our trainer wrote). Reads the element only,
// so several elements may be read at once on different threads.
cv::Ptr<cv::face::FaceRecognizer> ReadModelDirect(const xml::XMLElement& element, Method method,
                                                  double threshold);

}  // namespace orvane::recognition::detail
