// DRC and LVS runs of KLayout runsets and the conversion of their databases.
#include <cctype>
#include <exception>
#include <fstream>
#include <iterator>
#include <new>
#include <system_error>

#include "files/Store.hpp"
#include "object/JsonTree.hpp"
#include "verification/DumpMacros.hpp"
#include "verification/ToolDiscovery.hpp"
#include "verification/Verification.hpp"

namespace zelk {

namespace fs = std::filesystem;

namespace {

const char* check_text(VerificationCheck check) { return check == VerificationCheck::lvs ? "LVS" : "DRC"; }

std::string without_dollar(const std::string& name) {
    return !name.empty() && name[0] == '$' ? name.substr(1) : name;
}

bool is_variable_name(const std::string& name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name)
        if (c != '_' && !std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

// The extension from the last dot of the file name; none for a leading dot only.
std::string extension_of(const fs::path& path) {
    const std::string name = path.filename().string();
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot);
}

bool is_regular(const fs::path& path) {
    std::error_code code;
    return fs::is_regular_file(fs::status(path, code)) && !code;
}

}  // namespace

bool VerificationRequest::run_klayout(const WorkDir& work_dir, const ProcessRunner& run, VerificationResult& result,
                                      ErrorHandler& error) const {
    const bool lvs = check == VerificationCheck::lvs;
    const std::string kind = check_text(check);
    const fs::path rules_path = absolute_path(rules);
    const std::string extension = extension_of(rules_path);
    if (lvs ? (extension != ".lvs" && extension != ".lylvs") : (extension != ".drc" && extension != ".lydrc")) {
        error.error("KLayout " + kind + " rules must be a " + (lvs ? "'.lvs' or '.lylvs'" : "'.drc' or '.lydrc'") +
                    " file, not '" + rules_path.filename().string() + "'.");
        return false;
    }
    const fs::path layout_path = absolute_path(layout);
    const fs::path schematic_path = lvs ? absolute_path(schematic) : fs::path();
    if (!check_input_file(rules_path, "Rules file", error) || !check_input_file(layout_path, "Layout", error) ||
        (lvs && !check_input_file(schematic_path, "Schematic", error)))
        return false;

    std::string names[3] = {"gdsfile", "resultsfile", lvs ? "schematicfile" : ""};
    for (const auto& [key, value] : variable_names) {
        int slot = key == "gdsfile" ? 0 : key == "resultsfile" ? 1 : (lvs && key == "schematicfile") ? 2 : -1;
        if (slot < 0) {
            error.error("Unknown runset variable '" + key + "' in 'variable_names'. Expected " +
                        (lvs ? "'gdsfile', 'resultsfile' or 'schematicfile'." : "'gdsfile' or 'resultsfile'."));
            return false;
        }
        const std::string name = without_dollar(value);
        if (!is_variable_name(name)) {
            error.error("Runset variable name '" + value + "' for '" + key + "' is not a valid identifier.");
            return false;
        }
        names[slot] = name;
    }
    for (int a = 0; a < 3; ++a)
        for (int b = a + 1; b < 3; ++b)
            if (!names[a].empty() && names[a] == names[b]) {
                error.error("Runset variable name '" + names[a] + "' is used for more than one file.");
                return false;
            }
    for (const auto& [name, value] : variables) {
        const std::string plain = without_dollar(name);
        if (!is_variable_name(plain)) {
            error.error("Argument name '" + name + "' is not a valid runset variable.");
            return false;
        }
        if (plain == names[0] || plain == names[1] || (!names[2].empty() && plain == names[2])) {
            error.error("Argument '" + name + "' names a file variable of the runset.");
            return false;
        }
    }

    fs::path resolved;
    if (!check_results_file(results_file, {layout_path, schematic_path, rules_path}, resolved, error)) return false;
    const fs::path database =
        work_dir.path / (resolved.empty() ? std::string(lvs ? "results.lvsdb" : "results.lyrdb")
                                          : "database_" + resolved.filename().string());

    std::vector<std::string> args{executable,
                                  "-b",
                                  "-r",
                                  rules_path.string(),
                                  "-rd",
                                  names[0] + "=" + layout_path.string(),
                                  "-rd",
                                  names[1] + "=" + database.string()};
    if (lvs) {
        args.push_back("-rd");
        args.push_back(names[2] + "=" + schematic_path.string());
    }
    for (const auto& [name, value] : variables) {
        args.push_back("-rd");
        args.push_back(without_dollar(name) + "=" + value);
    }

    std::string version;
    if (!check_klayout_version(executable, run, version, error, timeout)) return false;
    ProcessOutput output;
    if (!run(args, "KLayout " + kind, "", timeout, output, error)) return false;
    result.log = output.output;
    result.exit_code = output.exit_code;
    const bool exists = is_regular(database);
    if (output.exit_code != 0 && !(lvs && exists)) {
        const char* ending = exists ? " before its end, so its results are incomplete.\n"
                             : lvs  ? " before compare, and wrote no results.\n"
                                    : " and wrote no results.\n";
        error.error("KLayout " + kind + " exited with code " + std::to_string(output.exit_code) +
                    ": the runset ended in an error" + ending + output_tail(output.output, "KLayout"));
        return false;
    }
    if (output.exit_code == 0 && !exists) {
        error.error("KLayout " + kind + " wrote no results file. KLayout writes it only when the runset calls " +
                    (lvs ? "report_lvs" : "report") + "(...) with $" + names[1] +
                    "; if the runset uses another variable name, set it with 'variable_names'.\n" +
                    output_tail(output.output, "KLayout"));
        return false;
    }
    if (!dump_klayout_results(database, work_dir.path, run, result, error)) return false;
    return keep_results_file(database, resolved, error, interrupt);
}

bool VerificationRequest::dump_klayout_results(const fs::path& database, const fs::path& work_dir,
                                               const ProcessRunner& run, VerificationResult& result,
                                               ErrorHandler& error) const {
    const bool lvs = check == VerificationCheck::lvs;
    const std::string kind = check_text(check);
    const fs::path macro = work_dir / (lvs ? "dump_lvs.py" : "dump_drc.py");
    int failure = 0;
    if (!write_text_file(macro, lvs ? klayout_lvs_dump_macro : klayout_drc_dump_macro, &failure)) {
        error.system_error(failure, "Unable to write '" + macro.string() + "'.");
        return false;
    }
    const fs::path json_path = work_dir / "results.json";
    std::vector<std::string> args{executable,           "-b", "-r", macro.string(), "-rd", "input=" + database.string(),
                                  "-rd", "output=" + json_path.string()};
    for (const auto& [name, value] : options) {
        args.push_back("-rd");
        args.push_back(name + "=" + value);
    }
    ProcessOutput output;
    if (!run(args, "Reading results", "", timeout, output, error)) return false;
    if (output.exit_code == 0 && is_regular(json_path)) {
        std::ifstream stream(json_path, std::ios::binary);
        try {
            result.document = parse_json_bounded(stream, true);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception&) {
            error.error("The KLayout " + kind + " results could not be decoded.");
            return false;
        }
        return true;
    }
    error.error("Reading the KLayout " + kind + " results failed (exit code " + std::to_string(output.exit_code) +
                ").\n" + output_tail(output.output, "KLayout"));
    return false;
}

bool VerificationRequest::load_klayout_results(const WorkDir& work_dir, const ProcessRunner& run,
                                               VerificationResult& result, ErrorHandler& error) const {
    const fs::path database = absolute_path(results_file);
    if (!is_regular(database)) {
        error.error("Results database '" + database.string() + "' not found.");
        return false;
    }
    result.log.clear();
    result.exit_code = 0;
    std::string version;
    if (!check_klayout_version(executable, run, version, error, timeout)) return false;
    return dump_klayout_results(database, work_dir.path, run, result, error);
}

}  // namespace zelk
