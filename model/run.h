// One run of a generated network: counts the error reports of each node, remembers the first
// failure, and decides at the end whether the results may be delivered. The generated code stays
// straight-line: it only tells the run where each node begins and ends.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

#include "core/tensor"

namespace vexa {
namespace model {

// Exit statuses of a generated executable.
constexpr int exitOk = 0;
constexpr int exitUsage = 1;
constexpr int exitBadInput = 2;
constexpr int exitWriteFailed = 3;
constexpr int exitRunFailed = 4;

// What a run does with its results once they are known to be sound: write them to their files
// (the executable), or copy them out (a program that embeds the network).
struct resultSink {
    virtual int deliver(const tensor<float>* const* outputs, size_t count) = 0;

protected:
    ~resultSink() = default;
};

class runState final : public reportSink {
public:
    // nodes: how many nodes the network has (their outputs are remembered for giving back pages).
    runState(resultSink& sink, size_t nodes) : _sink(sink), _previous(threadReportSink()) {
        _buffers.reserve(nodes + 1);
        threadReportSink() = this;
    }
    ~runState() { threadReportSink() = _previous; }
    runState(const runState&) = delete;
    runState& operator=(const runState&) = delete;

    // A node is about to run: its reports count as its own.
    void nodeBegin(int index, const char* name, const char* op) {
        _node = index;
        _nodeName = name;
        _nodeOp = op;
        _reportedInNode = false;
    }

    // A node has run. The empty tensor as its output is a failure even when it said nothing.
    void nodeDone(const tensor<float>& output) {
        if (!_failed && output.elements() == nullptr) fail("it returned no result", 0);
        _buffers.push_back(&output);
    }

    // An input of the network, for the summary of a result that is not a number.
    void addInput(const tensor<float>& input) {
        _inputs.push_back(&input);
        _buffers.push_back(&input);
    }

    // Runs the network, turning an exception that leaves it into a failure of the node it came
    // from. Returns the exit status.
    template <typename Network>
    int guard(Network&& network) {
        try {
            return network();
        } catch (const std::exception& e) {
            return escaped(&e);
        } catch (...) {
            return escaped(nullptr);
        }
    }

    // The end of the network: the results go to the sink only when no node failed and every value
    // is a number. Returns the exit status.
    int finish(std::initializer_list<const tensor<float>*> outputs) {
        if (_failed) return summarise();
        for (const tensor<float>* t : outputs) {
            const float* e = t->elements();
            for (INDEX i = 0; e && i < t->length(); ++i)
                if (!std::isfinite(e[i])) {
                    reportRaw("the result holds NaN or infinity (largest input magnitude " + largestInput() +
                              "); " + notDelivered());
                    return exitRunFailed;
                }
        }
        return _sink.deliver(outputs.begin(), outputs.size());
    }

    // Every buffer the run created, in creation order (the input first), for giving back pages.
    const std::vector<const tensor<float>*>& buffers() const { return _buffers; }

    // Whether each node output may go after its last use. A program that keeps every output to the
    // end (velmora) leaves this off; a caller that reads only the results (the batch classifier)
    // turns it on, and each output of its passes then takes memory just freed, still in the caches.
    void releaseOutputs(bool on) { _releaseOutputs = on; }
    bool releasesOutputs() const { return _releaseOutputs; }

    // The output file names of the network, for the summary ("dense.out was not written").
    void setResultName(std::string name) { _resultName = std::move(name); }

    bool report(const std::string& message, size_t bytes) override {
        if (_reportedInNode) return false;
        _reportedInNode = true;
        if (!_failed) fail(message, bytes);
        return true;
    }

private:
    // An exception that left the network fails the node it came from.
    int escaped(const std::exception* e) {
        const bool memory = e && dynamic_cast<const std::bad_alloc*>(e);
        if (!_failed) fail(memory ? std::string() : e ? e->what() : "unknown exception", 0, memory);
        return summarise();
    }

    // The first failure of the run; bytes is the size of a failed allocation, 0 for another report.
    void fail(const std::string& message, size_t bytes, bool memory = false) {
        _failed = true;
        _firstNode = _node;
        _firstName = _nodeName;
        _firstOp = _nodeOp;
        _firstMessage = message;
        _firstBytes = bytes;
        _firstIsMemory = memory || bytes != 0;
    }

    std::string notDelivered() const { return _resultName + " was not written."; }

    std::string where() const {
        if (_firstNode == 0) return "the set-up of the network";
        return "node " + std::to_string(_firstNode) + " (" + _firstOp + " " + _firstName + ")";
    }

    int summarise() {
        std::string why;
        if (_firstIsMemory)
            why = _firstBytes ? "out of memory (allocating " + std::to_string(_firstBytes) + " bytes)" : "out of memory";
        else
            why = _firstMessage;
        reportRaw(where() + " failed: " + why + "; " + notDelivered());
        return exitRunFailed;
    }

    std::string largestInput() const {
        float largest = 0;
        for (const tensor<float>* input : _inputs)
            if (input->elements())
                for (INDEX i = 0; i < input->length(); ++i) {
                    const float a = std::fabs(input->elements()[i]);
                    if (!(a <= largest)) largest = a;  // a NaN input is the largest of all
                }
        char text[32];
        std::snprintf(text, sizeof text, "%g", static_cast<double>(largest));
        return text;
    }

    // The summary bypasses the counting: it is the frame's own line.
    void reportRaw(const std::string& message) {
        reportSink* self = threadReportSink();
        threadReportSink() = nullptr;
        reportError(message);
        threadReportSink() = self;
    }

    resultSink& _sink;
    reportSink* _previous;
    std::vector<const tensor<float>*> _buffers;
    std::vector<const tensor<float>*> _inputs;
    std::string _resultName = "the result";

    int _node = 0;
    const char* _nodeName = "";
    const char* _nodeOp = "";
    bool _reportedInNode = false;

    bool _failed = false;
    bool _releaseOutputs = false;
    int _firstNode = 0;
    std::string _firstName, _firstOp, _firstMessage;
    size_t _firstBytes = 0;
    bool _firstIsMemory = false;
};

// The input tensor, once created: a missing buffer is a failed allocation, reported as such and
// never as a short data file. results names what the run would have written.
inline bool inputAllocated(const tensor<float>& input, const char* results) {
    if (input.length() == 0 || input.elements() != nullptr) return true;
    reportError("the input failed: out of memory (allocating " + std::to_string(input.length() * sizeof(float)) +
                " bytes); " + results + " was not written.");
    return false;
}

}  // namespace model
}  // namespace vexa
