/*
 * Runs an image command line with two commands, one that prints what a probe finds in a file and
 * one that decodes a file and saves it in another format. run picks the command from the argument
 * count and first word, and turns a std::exception into a message. Results go to out and messages
 * to err, with exit code 0 for success, 1 for a file or processing failure and 2 for bad
 * arguments. A conversion goes from options through output checks, mapping, decoding, grey
 * conversion and limit check to a pending file that is committed at the end. The codec warning
 * sink and the decoded images are global state of the imaging layer, so the paths that use them
 * have to reset them.
 */
#include "ImgTool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "filesystem/FilesystemUtils.h"
#include "imaging/CImageCodec.h"
#include "imaging/EncodeLimits.h"
#include "imaging/FormatDetection.h"
#include "imaging/ImageCommands.h"
#include "imaging/ImageRegistry.h"
#include "imaging/PixelConversion.h"
#include "imaging/WorkBudget.h"
#include "output/InputFile.h"
#include "output/LibraryLines.h"
#include "output/OutputPlace.h"
#include "output/PendingFile.h"
#include "text/TextConversion.h"

namespace imgtool {
namespace {

std::string usage() {
    return "usage: imgtool info FILE\n"
           "       imgtool convert IN OUT [--quality Q] [--light L]\n"
           "       imgtool -h | --help\n"
           "  OUT's extension chooses the format: " +
           imaging::ExtensionsText() +
           ".\n"
           "  L is a light name (WHITE, IR, UV, ...) or a number.\n";
}

// A format value without a case here prints as "unknown", so a new format needs its own case for
// info to name it.
const char* formatName(int format) {
    switch (format) {
        case imaging::kFormatBmp:
            return "BMP";
        case imaging::kFormatJpeg:
            return "JPEG";
        case imaging::kFormatPng:
            return "PNG";
        case imaging::kFormatTiff:
            return "TIFF";
        case imaging::kFormatGif:
            return "GIF";
        case imaging::kFormatWsq:
            return "WSQ";
        case imaging::kFormatJpeg2000:
            return "JPEG 2000";
        case imaging::kFormatWebP:
            return "WebP";
        default:
            return "unknown";
    }
}

// Bounds are inclusive and must fit in an int, because the result is narrowed after the range
// check. On failure *value keeps its old content, which lets callers preset a default.
bool parseNumber(const std::string& text, long long min, long long max, int* value) {
    try {
        std::size_t used = 0;
        // Base 0 takes the base from the prefix: "0x18" gives 24, "24" gives 24 and "010" gives 8.
        const long long number = std::stoll(text, &used, 0);
        // stoll stops at the first character it cannot use, so "75x" yields 75 with used == 2
        // against a size of 3 and is refused here.
        if (used != text.size() || number < min || number > max)
            return false;
        *value = static_cast<int>(number);
        return true;
    } catch (const std::exception&) {
        // stoll throws for text with no number in it and for values beyond long long; both count
        // as an ordinary refusal.
        return false;
    }
}

// A light name of the file-name table, or a number such as 0x18.
bool parseLight(const std::string& text, int* light) {
    // Numbers are tried before names. The lower bound of 0 keeps a typed "-1" from passing as a
    // number, since -1 means no light was found.
    if (parseNumber(text, 0, 0x7FFFFFFF, light))
        return true;
    *light = imaging::LightFromFileName(common::text::utf8ToWide(text).c_str());
    // An unknown name leaves -1 in *light, overwriting what the caller had there.
    return *light != -1;
}

// Why the file cannot be read as an input, in the system's words; empty when it can.
std::string inputUnreadableReason(const std::string& file) {
    return tools::output::inputUnreadableReason(file, "an image file");
}

// Why a decode gave rc, for the user; printed holds what the codec libraries printed meanwhile.
std::string decodeFailureCause(int rc, const std::vector<std::string>& printed) {
    std::string cause;
    switch (rc) {
        case imaging::kImageNoImage:
        case imaging::kImageUnsupported:
        case imaging::kImageNotThisFormat:
            // These codes return at once, so anything the codec libraries printed is left out of
            // the message.
            return "no codec here recognises its data as an image (BMP, JPEG, PNG, TIFF, GIF, WSQ, "
                   "JPEG 2000, WebP)";
        case imaging::kImageNoMemory:
            return std::strerror(ENOMEM);
        case imaging::kImageDecodeError:
            cause = "the image data is damaged or cut short";
            break;
        default:
            break;
    }
    // Printed lines follow a known cause in brackets, or stand alone for a code without one. With
    // neither, the result is empty and the caller has to cope with that.
    const std::string said = tools::output::joined(printed);
    if (said.empty())
        return cause;
    return cause.empty() ? said : cause + " (" + said + ")";
}

int info(const std::string& file, std::ostream& out, std::ostream& err) {
    if (const std::string reason = inputUnreadableReason(file); !reason.empty()) {
        err << "imgtool: " << file << ": cannot be read (" << reason << ")\n";
        return 1;
    }
    imaging::ImageInfo probe{};
    const std::wstring path = common::text::nameToWide(file);
    // Every codec tries the file in turn; what those that fail print says nothing of it.
    tools::output::LibraryLines printed;
    const int rc = imaging::ProbeFileInfo(path.c_str(), &probe);
    printed.lines();
    if (rc != imaging::kImageOk) {
        // A read rule that refused the data is named, in the words its encoder refuses with.
        std::string why;
        // view starts as null because the unmap below runs whether or not the mapping succeeded.
        const void* view = nullptr;
        unsigned size = 0;
        if (imaging::MapImageFile(path.c_str(), &view, &size) == imaging::kImageOk)
            why = imaging::ReadRuleText(view, size);
        imaging::UnmapImageView(view);
        err << "imgtool: " << file << ": not a readable image (" << rc
            << "): " << (why.empty() ? decodeFailureCause(rc, {}) : why) << "\n";
        return 1;
    }
    out << "format: " << formatName(probe.format) << "\n"
        << "size: " << probe.width << " x " << probe.height << "\n"
        << "bit count: " << probe.bitCount << "\n"
        << "resolution: " << imaging::ppmToDpi(probe.xPelsPerMeter) << " x "
        << imaging::ppmToDpi(probe.yPelsPerMeter) << " dpi\n";
    return 0;
}

// The whole input file, read through the library's own file access.
struct MappedFile {
    // The mapping fills view and size while result is being initialised, so a failure is kept in
    // result for the caller to check.
    explicit MappedFile(const std::wstring& path)
        : result(imaging::MapImageFile(path.c_str(), &view, &size)) {}
    ~MappedFile() { imaging::UnmapImageView(view); }
    // A copy would unmap the same view a second time in its destructor.
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Declaration order matters: members are initialised in this order, so view and size get their
    // defaults first and the mapping then writes to them. With result declared first, the defaults
    // would wipe out the mapped pointer and size.
    const void* view = nullptr;
    unsigned size = 0;
    int result;
};

// Decodes with the codecs' warnings shown as this tool's own lines; what the codec libraries
// print of a failure goes to printed, for the failure's message.
int decodeReportingWarnings(const imaging::BufferRequest& request, ResultContainer** image,
                            const std::string& input, std::ostream& err,
                            std::vector<std::string>& printed) {
    std::vector<std::string> warnings;
    // The sink holds a reference to the local warnings vector, so it must be removed before this
    // function returns. If the decode throws, the handler in run removes it.
    imaging::SetCodecWarningSink(
        [&warnings](const std::string& text) { warnings.push_back(text); });
    tools::output::LibraryLines libraryLines;
    const int rc = imaging::DecodeImageBuffer(&request, image, true);
    printed = libraryLines.lines();
    imaging::SetCodecWarningSink(nullptr);
    // After a successful decode the printed lines are shown as warnings, following the codecs'
    // own. After a failure they stay in printed alone, so the caller's message does not repeat
    // them.
    if (rc == imaging::kImageOk)
        warnings.insert(warnings.end(), printed.begin(), printed.end());
    for (const std::string& warning : warnings)
        err << "imgtool: " << input << ": warning: " << warning << "\n";
    return rc;
}

int convert(const std::vector<std::string>& args, std::ostream& err) {
    const std::string& input = args[1];
    const std::string& output = args[2];
    int quality = 75;
    int light = -1;
    // Options come as name and value pairs, hence the step of 2. For "convert a.png b.jpg
    // --quality 90" there are 5 arguments: i is 3, the value sits at 4, and the loop ends at 5. A
    // repeated option overrides the earlier one.
    for (std::size_t i = 3; i < args.size(); i += 2) {
        const bool hasValue = i + 1 < args.size();
        if (args[i] == "--quality" && hasValue && parseNumber(args[i + 1], 1, 100, &quality))
            continue;
        // Reached when the value was present but refused; a --quality with no value after it falls
        // through to the general message below.
        if (args[i] == "--quality" && hasValue) {
            err << "imgtool: --quality takes a whole number from 1 to 100, not '" << args[i + 1]
                << "'\n";
            return 2;
        }
        if (args[i] == "--light" && hasValue && parseLight(args[i + 1], &light))
            continue;
        err << "imgtool: bad option '" << args[i] << "'\n" << usage();
        return 2;
    }
    const std::wstring outPath = common::text::nameToWide(output);
    const int format = imaging::FormatFromExtension(outPath.c_str());
    if (format == imaging::kFormatUnknown) {
        err << "imgtool: " << output << ": no image format for this extension ("
            << imaging::ExtensionsText() << ")\n";
        return 2;
    }
    // Found out before the input is read and decoded, in the system's words.
    if (const std::string reason = tools::output::fileUnwritableReason(output); !reason.empty()) {
        err << "imgtool: " << output << ": cannot be written (" << reason << ")\n";
        return 1;
    }
    const std::wstring inPath = common::text::nameToWide(input);
    if (common::fs::FilesystemUtils::DirExists(inPath)) {
        err << "imgtool: " << input << ": is a directory, not an image file\n";
        return 1;
    }
    // The mapping has to last beyond the decode, because the request points into it and the
    // refusal texts read the data again.
    const MappedFile file(inPath);
    if (file.result != imaging::kImageOk) {
        const std::string reason = inputUnreadableReason(input);
        err << "imgtool: " << input << ": cannot be read"
            << (reason.empty() ? "" : " (" + reason + ")") << "\n";
        return 1;
    }
    // The light is settled in order: the option, then the input's file name, then the default in
    // the request below.
    if (light == -1)
        light = imaging::LightFromFileName(inPath.c_str());
    imaging::BufferRequest request{file.view, file.size,
                                   light == -1 ? imaging::kDefaultLight : light};
    ResultContainer* image = nullptr;
    imaging::WorkBudget budget;
    std::vector<std::string> printed;
    int rc = imaging::kImageOk;
    {
        // The budget applies to work done inside this block, while the budget object itself
        // outlives it so that a refusal can be explained from it afterwards.
        const imaging::WorkBudget::Use use(budget);
        rc = decodeReportingWarnings(request, &image, input, err, printed);
    }
    if (rc != imaging::kImageOk) {
        err << "imgtool: " << input << ": cannot be decoded (" << rc << ")";
        // The imaging layer's own words for a refusal: the work it would take, the size, or
        // the read rule that refused it.
        std::string why = rc == imaging::kImageDecodeError
                              ? imaging::DecodeRefusalText(budget, file.view, file.size)
                              : imaging::ReadRuleText(file.view, file.size);
        if (why.empty())
            why = decodeFailureCause(rc, printed);
        if (!why.empty())
            err << ": " << why;
        err << "\n";
        imaging::FreeAllImages();
        return 1;
    }
    // As when the library reads a file: grey lights give grey images.
    if ((image->light & imaging::kGreyLightMask) != 0)
        imaging::ConvertToGrey8(image);
    // Taken after the grey conversion, so the limit check sees the header of the image as it will
    // be saved.
    const auto* decoded = static_cast<const RawImageContainer*>(image->payload);
    const BITMAPINFOHEADER& header = decoded->header->bmiHeader;
    // The format's own limit, or the cap on the form the image is saved in, said before any
    // file is made.
    if (const std::string limit = imaging::SaveLimitText(format, header); !limit.empty()) {
        imaging::FreeAllImages();
        err << "imgtool: " << output << ": cannot be written (" << limit << ")\n";
        return 1;
    }
    // The early check on the output does not replace this one, as the place can change while the
    // input is being decoded.
    tools::output::PendingFile pending(output);
    if (!pending.ready()) {
        imaging::FreeAllImages();
        err << "imgtool: " << output << ": cannot be written (" << pending.reason() << ")\n";
        return 1;
    }
    // The save request keeps a bare pointer to this text, so the string needs a name that lives
    // until the save is done.
    const std::wstring writePath = common::text::nameToWide(pending.writePath());
    const imaging::SaveRequest save{format, quality, image, writePath.c_str(), nullptr, nullptr};
    const tools::output::SaveOutcome saved =
        tools::output::saveKeepingSystemError([&] { return imaging::SaveImage(&save); });
    // From here image, decoded and header are dangling; the outcome was captured beforehand in
    // saved.
    imaging::FreeAllImages();
    // commit runs when the save succeeded and reports its own failure as text, so an empty string
    // means that both steps worked.
    const std::string failure = saved.result != imaging::kImageOk
                                    ? tools::output::saveFailureReason(saved)
                                    : pending.commit();
    if (!failure.empty()) {
        pending.abandon();
        err << "imgtool: " << output << ": cannot be written (" << failure << ")\n";
        return 1;
    }
    return 0;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    try {
        if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
            out << usage();
            return 0;
        }
        if (args.size() == 2 && args[0] == "info")
            return info(args[1], out, err);
        if (args.size() >= 3 && args[0] == "convert")
            return convert(args, err);
        err << usage();
        return 2;
    } catch (const std::exception& e) {
        // An exception skips the clean-up in the command functions, so the global sink and images
        // are reset here.
        imaging::SetCodecWarningSink(nullptr);
        imaging::FreeAllImages();
        err << "imgtool: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace imgtool
