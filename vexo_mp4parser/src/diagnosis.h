#pragma once
// Why an input was refused, beyond what one result code says: "Need more data" stands for an empty
// input, another format, a progressive file, a file cut short and fragments without their movie
// header alike. The diagnosis walks the input's top-level boxes (and the children of moov) to tell
// them apart. The CLI and the Java binding both use it, so the two always say the same.
#include <cstdint>
#include <functional>
#include <string>

#include "common/errors.h"
#include "datasource.h"
#include "inputrules.h"

namespace vexo {
namespace mp4parser {

// What the input shows; None when it tells nothing beyond the code.
enum class InputProblem : uint8_t {
    None,
    EmptyInput,
    NotMp4,
    Progressive,
    Truncated,
    NoMovieHeader,
};

struct diagnosis_t {
    InputProblem problem = InputProblem::None;
    std::string detail;  // where and what, in UTF-8; empty for None
};

// Copies `length` bytes of the input at `offset` (within its size) to `destination`; false when the
// input can no longer be read, which leaves the code to speak for itself.
using InputReader = std::function<bool(uint64_t offset, uint64_t length, uint8_t* destination)>;

// The diagnosis of a parser code for an input of `size` bytes under the rules it was read with.
// Codes of other modules, and parser codes the input cannot explain, give None.
diagnosis_t DiagnoseInput(ErrorCode code, uint64_t size, const InputReader& read, const InputRules& rules);
diagnosis_t DiagnoseInput(ErrorCode code, DataSource& source, const InputRules& rules);

// The problem's name as the Java binding's Reason constant spells it ("TRUNCATED"), and a short
// text for people ("cut short").
const char* InputProblemName(InputProblem problem);
const char* InputProblemText(InputProblem problem);

}  // namespace mp4parser
}  // namespace vexo
