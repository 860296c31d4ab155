/*
 * Decodes a text into a ToNode message. The tag, given as an object's `type` key or an array's
 * first element, picks one of eight variants, whose fields are then read through that variant's
 * table (the job variant goes through read_job_spec_fields instead). The two-argument
 * parse_to_node also fills a RefusedMessage: before reading, it notes whether a tag names a signed
 * job and copies the payloads. Only on failure does it derive from them the single run id, so the
 * refusal can be answered to that run.
 */
#include "core/proto/to_node.h"

#include "base/utf8.h"
#include "core/proto/record_table.h"

namespace velmora::proto {
namespace {

// The tag order is the index order that read_variant switches on, so moving a tag means moving its
// case too.
constexpr std::string_view kTags[] = {"welcome", "reject",  "job",    "signed_job",
                                      "ack",     "approve", "cancel", "signed_tool"};
// Must equal the number of entries in kTags; read_tag loops over exactly this many.
constexpr std::size_t kTagCount = 8;
// The job variant has no table of its own, so its index is named for its case in read_variant.
constexpr std::size_t kJobTag = 2;

// The variants' tables; every field is required. The array forms must give every field.
constexpr Field<RunAck> kAckFields[] = {
    field<&RunAck::run_id>("run_id", Need::kRequired),
    field<&RunAck::next_seq>("next_seq", Need::kRequired),
    field<&RunAck::finished>("finished", Need::kRequired),
};
static_assert(all_readable(kAckFields));
// Serves both each element of a welcome's acks and the `ack` message itself.
constexpr Record<RunAck> kAck{"a run acknowledgment (object or array)", kAckFields, false};

}  // namespace

// The reader of a welcome's `acks` (found by its type).
static Status take_value(StrictValue& v, std::vector<RunAck>& out) {
  // This overload is declared in this namespace before the welcome table, so
  // field<&ToNode::Welcome::acks> finds it by the member's type. A non-array, or the first bad
  // element, fails the read.
  if (!v.is_array()) {
    return fail(json_error_at(
        "invalid type: " + describe_json_value(v) + ", expected an array of run acknowledgments",
        v.position));
  }
  // Cleared first, so a read replaces any acks already held rather than appending to them.
  out.clear();
  out.reserve(v.items.size());
  for (StrictValue& item : v.items) {
    // Each element is a whole ack record: an object or an array of exactly three values.
    Result<RunAck> ack = record_from(std::move(item), kAck);
    if (!ack) return fail(std::move(ack).error());
    out.push_back(std::move(ack).value());
  }
  return {};
}

namespace {

constexpr Field<ToNode::Welcome> kWelcomeFields[] = {
    field<&ToNode::Welcome::session_id>("session_id", Need::kRequired),
    field<&ToNode::Welcome::heartbeat_ms>("heartbeat_ms", Need::kRequired),
    field<&ToNode::Welcome::min_version>("min_version", Need::kRequired),
    field<&ToNode::Welcome::max_version>("max_version", Need::kRequired),
    field<&ToNode::Welcome::acks>("acks", Need::kRequired),
    field<&ToNode::Welcome::forget>("forget", Need::kRequired),
};
static_assert(all_readable(kWelcomeFields));
// Every message table here is exact-length (false), so the array form after the tag must give
// every field.
constexpr Record<ToNode::Welcome> kWelcome{"a welcome message", kWelcomeFields, false};

constexpr Field<ToNode::Reject> kRejectFields[] = {
    field<&ToNode::Reject::reason>("reason", Need::kRequired),
    field<&ToNode::Reject::min_version>("min_version", Need::kRequired),
    field<&ToNode::Reject::max_version>("max_version", Need::kRequired),
};
static_assert(all_readable(kRejectFields));
constexpr Record<ToNode::Reject> kReject{"a reject message", kRejectFields, false};

constexpr Field<ToNode::SignedJob> kSignedJobFields[] = {
    field<&ToNode::SignedJob::payload>("payload", Need::kRequired),
    field<&ToNode::SignedJob::signature>("signature", Need::kRequired),
};
static_assert(all_readable(kSignedJobFields));
constexpr Record<ToNode::SignedJob> kSignedJob{"a signed message", kSignedJobFields, false};

constexpr Field<ToNode::SignedTool> kSignedToolFields[] = {
    field<&ToNode::SignedTool::payload>("payload", Need::kRequired),
    field<&ToNode::SignedTool::signature>("signature", Need::kRequired),
};
static_assert(all_readable(kSignedToolFields));
constexpr Record<ToNode::SignedTool> kSignedTool{"a signed message", kSignedToolFields, false};

constexpr Field<ToNode::Approve> kApproveFields[] = {
    field<&ToNode::Approve::run_id>("run_id", Need::kRequired),
    field<&ToNode::Approve::reply>("reply", Need::kRequired),
};
static_assert(all_readable(kApproveFields));
constexpr Record<ToNode::Approve> kApprove{"an approve message", kApproveFields, false};

constexpr Field<ToNode::Cancel> kCancelFields[] = {
    field<&ToNode::Cancel::run_id>("run_id", Need::kRequired),
};
static_assert(all_readable(kCancelFields));
constexpr Record<ToNode::Cancel> kCancel{"a cancel message", kCancelFields, false};

template <class M>
Result<ToNode> read_message(const RecordSource& source, const Record<M>& record) {
  // M starts default-constructed; since every field of these tables is required, read_record sets
  // all of them or fails.
  M m;
  if (Status s = read_record(source, record, m); !s) return fail(std::move(s).error());
  return ToNode{std::move(m)};
}

// In the order of the tags.
Result<ToNode> read_variant(std::size_t tag, const RecordSource& source) {
  // read_tag has already limited the tag to 0..7, so default handles only index 7, signed_tool.
  switch (tag) {
    case 0:
      return read_message(source, kWelcome);
    case 1:
      return read_message(source, kReject);
    case kJobTag: {
      // The job's fields are read straight from the message. In object form its keys sit beside
      // `type`, which the job reader skips as an undeclared key.
      Result<JobSpec> job = read_job_spec_fields(source);
      if (!job) return fail(std::move(job).error());
      return ToNode{ToNode::Job{std::move(job).value()}};
    }
    case 3:
      return read_message(source, kSignedJob);
    case 4:
      return read_message(source, kAck);
    case 5:
      return read_message(source, kApprove);
    case 6:
      return read_message(source, kCancel);
    default:
      return read_message(source, kSignedTool);
  }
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
  // An unknown tag is shown cut to 40 bytes at a character boundary, with control bytes turned
  // into spaces, so the error stays a single readable line.
  std::string shown;
  for (char c : cut_at_char_boundary(v.text, 40)) {
    shown += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
  }
  // Replacing bytes keeps the length, so a shorter result means the cut dropped text, and that is
  // marked with "...".
  if (shown.size() < v.text.size()) shown += "...";
  // Builds the expected list in backquotes, e.g. `welcome`, `reject`, … `signed_tool`.
  std::string list;
  for (std::size_t i = 0; i < kTagCount; ++i) {
    list += i ? ", `" : "`";
    list += kTags[i];
    list += '`';
  }
  return fail(
      json_error_at("unknown variant `" + shown + "`, expected one of " + list, v.position));
}

Result<ToNode> read_to_node(StrictValue&& message) {
  // Object form: `type` may appear anywhere among the members, and the variant's table later skips
  // it as an undeclared key.
  if (message.is_object()) {
    const StrictMember* tag_member = nullptr;
    std::size_t tag = 0;
    for (const StrictMember& m : message.members) {
      if (m.key != "type") continue;
      // A second `type` member is refused even when it names the same variant.
      if (tag_member) return fail(json_error_at("duplicate field `type`", m.position));
      Result<std::size_t> t = read_tag(m.value);
      if (!t) return fail(std::move(t).error());
      tag = *t;
      tag_member = &m;
    }
    if (!tag_member) return fail(json_error_at("missing field `type`", message.end_position));
    // first 0: the whole object is the record source.
    return read_variant(tag, RecordSource{&message, 0});
  }
  if (message.is_array()) {
    // An empty array has no tag, so it is reported as a missing `type`.
    if (message.items.empty()) {
      return fail(json_error_at("missing field `type`", message.end_position));
    }
    Result<std::size_t> tag = read_tag(message.items[0]);
    if (!tag) return fail(std::move(tag).error());
    // first 1 skips the tag, so ["cancel", "r1"] is checked against a length of 2 and reads run_id
    // from element 1.
    return read_variant(*tag, RecordSource{&message, 1});
  }
  return fail(json_error_at("invalid type: " + describe_json_value(message) +
                                ", expected a protocol message (object or array)",
                            message.position));
}

}  // namespace

Result<ToNode> parse_to_node(std::string_view text) {
  Result<ToNode> message = read_whole_text<ToNode>(text, read_to_node);
  // Every failure, whether from JSON syntax or from the record, gets the same prefix.
  if (!message) return fail("bad protocol message: " + std::move(message).error());
  return message;
}

Result<ToNode> decode_to_node(std::string_view text) { return parse_to_node(text); }

namespace {

// Only the exact `signed_job` string counts; kTags[3] is its place in the tag list.
bool names_signed_job(const StrictValue& tag) { return tag.is_string() && tag.text == kTags[3]; }

// A payload given as a string is the signed text and is parsed again for its run ids; any other
// value is searched as it stands.
void add_payload_run_ids(const StrictValue& payload, std::vector<std::string>& ids) {
  if (payload.is_string()) {
    add_named_run_ids(std::string_view(payload.text), ids);
  } else {
    add_named_run_ids(payload, ids);
  }
}

// What a message may need to say of itself if it is refused: whether a tag read names a
// signed job (even beside another tag: its sender waits for an answer) and copies of its
// payloads, read for their run id only when the message is refused.
struct Claim {
  bool signed_job = false;
  std::vector<StrictValue> payloads;
};

// Reads a const tree and copies the payloads, because read_to_node later moves the tree's texts
// out.
Claim claim_of(const StrictValue& message) {
  Claim claim;
  if (message.is_object()) {
    for (const StrictMember& m : message.members) {
      // Any `type` member naming a signed job sets the flag, even if another `type` member names a
      // different variant.
      if (m.key == "type" && names_signed_job(m.value)) claim.signed_job = true;
    }
    // Payloads are collected only for a signed job; other refused messages name no run.
    if (!claim.signed_job) return claim;
    for (const StrictMember& m : message.members) {
      // Every `payload` member is kept, duplicates included, so that their run ids can be compared
      // by one_run_id.
      if (m.key == "payload") claim.payloads.push_back(m.value);
    }
  } else if (message.is_array() && !message.items.empty()) {
    claim.signed_job = names_signed_job(message.items[0]);
    // In array form the payload is element 1, right after the tag; a lone tag yields no payload.
    if (claim.signed_job && message.items.size() > 1) claim.payloads.push_back(message.items[1]);
  }
  return claim;
}

RefusedMessage refused_as(const Claim& claim) {
  RefusedMessage refused;
  refused.signed_job = claim.signed_job;
  std::vector<std::string> ids;
  for (const StrictValue& payload : claim.payloads) add_payload_run_ids(payload, ids);
  // When the collected ids do not name exactly one run, run_id stays none.
  refused.run_id = one_run_id(std::move(ids));
  return refused;
}

}  // namespace

Result<ToNode> parse_to_node(std::string_view text, RefusedMessage& refused) {
  // Reset first, so nothing from an earlier call survives either a success or a failure.
  refused = RefusedMessage();
  StrictValue read;
  Result<StrictValue> tree = parse_strict_json(text, read);
  if (!tree) {
    // On a syntax error, `read` holds whatever the strict reader got before the fault, so a signed
    // job that is cut short can still name its run.
    refused = refused_as(claim_of(read));
    return fail("bad protocol message: " + std::move(tree).error());
  }
  // Taken before the record reader moves the tree's texts out.
  Claim claim = claim_of(*tree);
  Result<ToNode> message = read_to_node(std::move(*tree));
  if (!message) {
    // Well-formed JSON that fails as a message, such as a signed_job without `signature`, is
    // answered from the claim taken before the texts were moved.
    refused = refused_as(claim);
    return fail("bad protocol message: " + std::move(message).error());
  }
  return message;
}

}  // namespace velmora::proto
