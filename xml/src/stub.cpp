// Temporary: definitions follow.
#include "orvane/xml/xml.hpp"
