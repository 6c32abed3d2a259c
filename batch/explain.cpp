/*
 * Finds the one pixel a user asked about while the pipeline runs, and returns the trace of its
 * retrieval as JSON or throws the reason why there is none. encode searches a block and leaves its
 * finding in that block's sink_data, write copies the first finding into the sink and sets found_,
 * which done() reports, and json() hands it out after the run. granule_pixel_index turns indices
 * into the storage position that the second constructor takes.
 */
#include "batch/explain.h"

#include <charconv>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/trace.h"
#include "driver/text/text_records.h"
#include "pipeline/csv_source.h"
#include "schema/trace_json.h"

namespace aod::batch {

namespace {

// The result is a view into the caller's text, so that text has to outlive it.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && pipeline::is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && pipeline::is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// What a block found: the trace of the pixel, or why there is none.
struct Found : pipeline::BlockData {
  bool found = false;
  std::string json;
  std::string error;
};

}  // namespace

ExplainSink::ExplainSink(const DataSet& data, const pipeline::TextColumns& columns,
                         std::string_view id, bool numbered, std::string source)
    : data_(data),
      columns_(columns),
      wanted_(trimmed(id)),
      numbered_(numbered),
      source_(std::move(source)) {}

ExplainSink::ExplainSink(const DataSet& data, const pipeline::TextColumns& columns,
                         std::string_view id, std::uint64_t index, std::string source)
    : data_(data),
      columns_(columns),
      wanted_(trimmed(id)),
      index_(index),
      source_(std::move(source)) {}

void ExplainSink::encode(pipeline::PixelBlock& b) const {
  if (!b.sink_data) b.sink_data = std::make_unique<Found>();
  auto& f = static_cast<Found&>(*b.sink_data);
  // A block may arrive with the Found of an earlier use, whose finding must not be taken for this
  // one.
  f.found = false;
  std::string scratch;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // With an index the position decides and ids are not compared: in a block with first 8192,
    // index 8195 matches at i = 3.
    const bool match = index_ ? b.first + i == *index_
                              : trimmed(columns_.id(b, i, scratch)) == wanted_;
    if (!match) continue;
    f.found = true;
    f.error.clear();
    f.json.clear();
    // A nonzero given[i] marks a pixel that is not to be explained; the branches below turn its
    // outcome or reason into the message.
    const Outcome o = b.results[i].outcome;
    if (b.given[i] != 0 && index_ && o == Outcome::missing_input) {
      f.error = "the pixel at " + wanted_ +
                " has an input at its fill value or outside its valid range: it is not "
                "retrieved (status missing_input)";
    } else if (b.given[i] != 0 && index_) {
      f.error = "the pixel at " + wanted_ + " is screened out: " + std::string(describe(o)) +
                " (status " + std::string(outcome_code(o)) + ")";
    } else if (b.given[i] != 0) {
      // Rows are counted from 1 for the user: first 0 and i 4 give "row 5".
      f.error = "row " + std::to_string(b.first + i + 1) + " (id " + wanted_ +
                ") cannot be read as a pixel: " + std::string(b.reason(i));
    } else if (uncertainty_ == nullptr) {
      f.json = trace_json(explain_pixel(data_, b.pixels[i]), wanted_);
    } else {
      const PixelTrace trace = explain_pixel(data_, b.pixels[i]);
      const GivenUncertainty own = b.given_sigma.empty() ? GivenUncertainty{} : b.given_sigma[i];
      const AodUncertainty u =
          pixel_uncertainty(data_, b.pixels[i], trace.retrieval, *uncertainty_, own);
      f.json = trace_json(trace, u, wanted_);
    }
    // The first match ends the search, so a later row of the block with the same id is ignored.
    return;
  }
}

void ExplainSink::write(pipeline::PixelBlock& b) {
  const auto& f = static_cast<const Found&>(*b.sink_data);
  // Once a pixel is held, later blocks change nothing.
  if (!f.found || found_.load()) return;
  json_ = f.json;
  error_ = f.error;
  // Set last, so that a thread that sees found_ true also sees the finished texts.
  found_.store(true);
}

// Meant to be called when the pipeline has ended, as explain_row does; before that, a pixel not
// yet reached would be reported as absent.
std::string ExplainSink::json() const {
  if (!found_.load()) {
    throw text::InputError(
        source_, 0,
        numbered_ ? "no row " + wanted_ + " (the input has no id column: rows are numbered from 1)"
                  : "no row has the id " + wanted_);
  }
  if (!error_.empty()) throw text::InputError(source_, 0, error_);
  return json_;
}

std::uint64_t granule_pixel_index(const granule::Swath& granule, std::string_view id) {
  const std::vector<granule::Dimension>& dims = granule.dims();
  std::string shape;
  for (const granule::Dimension& d : dims) {
    shape += (shape.empty() ? "" : ", ") + d.name + " " + std::to_string(d.length);
  }
  const std::string wanted(trimmed(id));
  const std::string usage =
      "--explain " + wanted + " names no pixel of the granule: give its indices from 0 along (" +
      (dims.empty() ? std::string("no dimensions: 0") : shape) + "), separated by commas";
  // The indices, outermost first.
  std::vector<std::size_t> index;
  std::string_view rest = wanted;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view part = trimmed(rest.substr(0, comma));
    std::size_t v = 0;
    const auto r = std::from_chars(part.data(), part.data() + part.size(), v);
    // An empty part is refused, so "120," and ",64" name no pixel; a minus sign fails because the
    // target is unsigned.
    if (part.empty() || r.ec != std::errc() || r.ptr != part.data() + part.size()) {
      throw text::InputError(granule.path(), 0, usage);
    }
    index.push_back(v);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // A granule without dimensions has a single pixel, named "0"; the loop below then does nothing
  // and the result is 0.
  const bool scalar = dims.empty() && index == std::vector<std::size_t>{0};
  if (!scalar && index.size() != dims.size()) throw text::InputError(granule.path(), 0, usage);
  std::uint64_t flat = 0;
  for (std::size_t k = 0; k < dims.size(); ++k) {
    if (index[k] >= dims[k].length) throw text::InputError(granule.path(), 0, usage);
    // The last dimension varies fastest: with lengths 200 and 100, "120,64" gives 120 * 100 + 64 =
    // 12064.
    flat = flat * dims[k].length + index[k];
  }
  return flat;
}

std::string explain_row(const DataSet& data, pipeline::ByteSource& input,
                        const pipeline::Layout& layout, std::string_view id,
                        const std::string& source) {
  pipeline::CsvSource rows(input, layout);
  ExplainSink sink(data, rows, id, layout.id == pipeline::Layout::kNone, source);
  pipeline::run_pipeline(data, rows, sink, 1);
  return sink.json();
}

}  // namespace aod::batch
