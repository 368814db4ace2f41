#include "platform/process/process.h"

namespace zivudez::process {

const base::Error ErrNotFound = base::Error::Sentinel("executable file not found");

std::string Outcome::Describe() const { return ""; }

base::Result<Outcome> Run(const base::Context&, const Spec&) { return base::Error::New("process: not implemented yet"); }

base::Result<std::string> LookPath(std::string_view, std::string_view) { return ErrNotFound; }

base::Result<std::string> SelfExecutable() { return base::Error::New("process: not implemented yet"); }

std::vector<std::string> CurrentEnvironment() { return {}; }

}  // namespace zivudez::process
