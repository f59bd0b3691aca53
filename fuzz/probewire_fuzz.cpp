// Frames as a probe may send them to the daemon (a probe parses the suspect's
// files and memory, so its bytes are outside input): splitting and decoding never
// fail hard, and what decodes encodes back to the same message, framed in place too.
#include <string>

#include "fuzz_support.h"
#include "probewire/protocol.h"

namespace pw = vesk::probewire;

namespace {

template <typename Decode>
void roundTrip(std::string_view payload, Decode decode) {
  auto first = decode(payload);
  if (!first.ok()) return;
  const std::string bytes = pw::encode(*first);
  auto again = decode(bytes);
  vesk::fuzz::check(again.ok() && pw::encode(*again) == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool cut = false;
  for (const pw::Frame& f : pw::splitFrames(vesk::fuzz::asText(data, size), &cut)) {
    if (auto fields = pw::decodeFields(f.payload); fields.ok()) {
      const std::string bytes = pw::encodeFields(*fields);
      auto again = pw::decodeFields(bytes);
      vesk::fuzz::check(again.ok() && *again == *fields);
    }
    roundTrip(f.payload, pw::decodeModule);
    roundTrip(f.payload, pw::decodeSetup);
    roundTrip(f.payload, pw::decodeTaskStates);
    roundTrip(f.payload, pw::decodeSampleReply);
    if (auto round = pw::decodeSampleReply(f.payload); round.ok()) {
      std::string framed = "x";  // appended after what is there
      pw::appendFrame(framed, *round);
      pw::appendFrame(framed, *round);
      bool roundCut = false;
      std::vector<pw::Frame> frames =
          pw::splitFrames(std::string_view(framed).substr(1), &roundCut);
      vesk::fuzz::check(!roundCut && frames.size() == 2);
      for (const pw::Frame& g : frames)
        vesk::fuzz::check(g.type == pw::Type::kSample && g.payload == pw::encode(*round));
    }
  }
  return 0;
}
