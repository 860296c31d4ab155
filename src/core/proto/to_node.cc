#include "core/proto/to_node.h"

#include "base/utf8.h"
#include "core/proto/read_kit.h"

namespace velmora::proto {
namespace {

constexpr std::string_view kTags[] = {"welcome", "reject", "job",    "signed_job",
                                      "ack",     "approve", "cancel", "signed_tool"};
constexpr std::size_t kTagCount = 8;
constexpr std::size_t kJobTag = 2;

constexpr std::string_view kWelcomeKeys[] = {"session_id",  "heartbeat_ms", "min_version",
                                             "max_version", "acks",         "forget"};
constexpr std::string_view kRejectKeys[] = {"reason", "min_version", "max_version"};
constexpr std::string_view kSignedKeys[] = {"payload", "signature"};
constexpr std::string_view kAckKeys[] = {"run_id", "next_seq", "finished"};
constexpr std::string_view kApproveKeys[] = {"run_id", "reply"};
constexpr std::string_view kCancelKeys[] = {"run_id"};

constexpr RecordShape kWelcomeShape{"a welcome message", kWelcomeKeys, 6, false};
constexpr RecordShape kRejectShape{"a reject message", kRejectKeys, 3, false};
constexpr RecordShape kSignedShape{"a signed message", kSignedKeys, 2, false};
constexpr RecordShape kAckShape{"a run acknowledgment (object or array)", kAckKeys, 3, false};
constexpr RecordShape kApproveShape{"an approve message", kApproveKeys, 2, false};
constexpr RecordShape kCancelShape{"a cancel message", kCancelKeys, 1, false};

std::uint32_t all_of(const RecordShape& shape) {
  return static_cast<std::uint32_t>((std::uint64_t{1} << shape.count) - 1);
}

// Reads a variant whose fields are all required.
template <class Set>
Status read_all_required(const RecordSource& source, const RecordShape& shape, Set&& set) {
  Result<std::uint32_t> given = read_record_fields(source, shape, set);
  if (!given) return fail(std::move(given).error());
  return check_required(source, shape, *given, all_of(shape));
}

Result<RunAck> read_run_ack(const RecordSource& source) {
  RunAck out;
  Status s = read_all_required(source, kAckShape, [&](std::size_t i, StrictValue& v) {
    switch (i) {
      case 0: return take_text(v, out.run_id);
      case 1: return take_i64(v, out.next_seq);
      default: return take_flag(v, out.finished);
    }
  });
  if (!s) return fail(std::move(s).error());
  return out;
}

Status take_acks(StrictValue& v, std::vector<RunAck>& out) {
  if (!v.is_array()) {
    return fail(json_error_at("invalid type: " + describe_json_value(v) +
                                  ", expected an array of run acknowledgments",
                              v.position));
  }
  out.clear();
  out.reserve(v.items.size());
  for (StrictValue& item : v.items) {
    Result<RunAck> ack = read_run_ack(RecordSource{&item});
    if (!ack) return fail(std::move(ack).error());
    out.push_back(std::move(ack).value());
  }
  return {};
}

Result<ToNode> read_variant(std::size_t tag, const RecordSource& source) {
  ToNode out;
  Status s;
  switch (tag) {
    case 0: {
      ToNode::Welcome m;
      s = read_all_required(source, kWelcomeShape, [&](std::size_t i, StrictValue& v) {
        switch (i) {
          case 0: return take_text(v, m.session_id);
          case 1: return take_u64(v, m.heartbeat_ms);
          case 2: return take_u32(v, m.min_version);
          case 3: return take_u32(v, m.max_version);
          case 4: return take_acks(v, m.acks);
          default: return take_text_list(v, m.forget);
        }
      });
      out.message = std::move(m);
      break;
    }
    case 1: {
      ToNode::Reject m;
      s = read_all_required(source, kRejectShape, [&](std::size_t i, StrictValue& v) {
        switch (i) {
          case 0: return take_text(v, m.reason);
          case 1: return take_u32(v, m.min_version);
          default: return take_u32(v, m.max_version);
        }
      });
      out.message = std::move(m);
      break;
    }
    case kJobTag: {
      Result<JobSpec> job = read_job_spec_fields(source);
      if (!job) return fail(std::move(job).error());
      out.message = ToNode::Job{std::move(job).value()};
      break;
    }
    case 3:
    case 7: {
      std::string payload, signature;
      s = read_all_required(source, kSignedShape, [&](std::size_t i, StrictValue& v) {
        return take_text(v, i == 0 ? payload : signature);
      });
      if (tag == 3) {
        out.message = ToNode::SignedJob{std::move(payload), std::move(signature)};
      } else {
        out.message = ToNode::SignedTool{std::move(payload), std::move(signature)};
      }
      break;
    }
    case 4: {
      Result<RunAck> ack = read_run_ack(source);
      if (!ack) return fail(std::move(ack).error());
      out.message = std::move(ack).value();
      break;
    }
    case 5: {
      ToNode::Approve m;
      s = read_all_required(source, kApproveShape, [&](std::size_t i, StrictValue& v) {
        return take_text(v, i == 0 ? m.run_id : m.reply);
      });
      out.message = std::move(m);
      break;
    }
    default: {
      ToNode::Cancel m;
      s = read_all_required(source, kCancelShape, [&](std::size_t, StrictValue& v) {
        return take_text(v, m.run_id);
      });
      out.message = std::move(m);
      break;
    }
  }
  if (!s) return fail(std::move(s).error());
  return out;
}

// The tag's index, or an error naming what stands there.
Result<std::size_t> read_tag(const StrictValue& v) {
  if (!v.is_string()) {
    return fail(json_error_at(
        "invalid type: " + describe_json_value(v) + ", expected a message type string",
        v.position));
  }
  for (std::size_t i = 0; i < kTagCount; ++i) {
    if (kTags[i] == v.text) return i;
  }
  std::string shown;
  for (char c : cut_at_char_boundary(v.text, 40)) {
    shown += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
  }
  if (shown.size() < v.text.size()) shown += "...";
  std::string list;
  for (std::size_t i = 0; i < kTagCount; ++i) {
    list += i ? ", `" : "`";
    list += kTags[i];
    list += '`';
  }
  return fail(json_error_at("unknown variant `" + shown + "`, expected one of " + list,
                            v.position));
}

Result<ToNode> read_to_node(StrictValue&& message) {
  if (message.is_object()) {
    const StrictMember* tag_member = nullptr;
    std::size_t tag = 0;
    for (const StrictMember& m : message.members) {
      if (m.key != "type") continue;
      if (tag_member) return fail(json_error_at("duplicate field `type`", m.position));
      Result<std::size_t> t = read_tag(m.value);
      if (!t) return fail(std::move(t).error());
      tag = *t;
      tag_member = &m;
    }
    if (!tag_member) return fail(json_error_at("missing field `type`", message.end_position));
    return read_variant(tag, RecordSource{&message, 0});
  }
  if (message.is_array()) {
    if (message.items.empty()) {
      return fail(json_error_at("missing field `type`", message.end_position));
    }
    Result<std::size_t> tag = read_tag(message.items[0]);
    if (!tag) return fail(std::move(tag).error());
    return read_variant(*tag, RecordSource{&message, 1});
  }
  return fail(json_error_at("invalid type: " + describe_json_value(message) +
                                ", expected a protocol message (object or array)",
                            message.position));
}

}  // namespace

Result<ToNode> parse_to_node(std::string_view text) {
  Result<ToNode> message = read_whole_text<ToNode>(text, read_to_node);
  if (!message) return fail("bad protocol message: " + std::move(message).error());
  return message;
}

Result<ToNode> decode_to_node(std::string_view text) { return parse_to_node(text); }

}  // namespace velmora::proto
