// NAME-classify: the batch classifier around a compiled image classifier. The compiler's
// NAME_classify.cpp passes its network, its graph's facts and its model card; the card says how an
// image becomes the input (size, layout, scaling, as velmora-prep --model reads it) and names the
// classes.
#pragma once

#include <cstddef>
#include <string>

#include "classify/classifyMain.h"
#include "common/modelCard.h"

namespace vexa::classify {

template <class Network, class Info, std::size_t Inputs, std::size_t Outputs>
int compiledMain(const char* name, const char* cardText, const Info (&inputs)[Inputs], const Info (&outputs)[Outputs],
                 std::size_t nodeCount, const char* version, int argc, char** argv) {
    static_assert(Inputs == 1 && Outputs == 1, "an image classifier has one input and one output");
    const std::string file = std::string(name) + ".json";
    card::modelCard c;
    card::imageInput image;
    std::size_t classes = 0;
    std::string error;
    if (!card::parseModelCard(cardText, file, c, error) || !card::imageInputOf(c, file, image, error) ||
        !card::classesOf(c, file, classes, error)) {
        reportError("the compiled-in " + error);
        return detail::kExitFailure;
    }
    // The card and the network it was written with agree, or the program was put together wrongly.
    bool same = c.inputs.front().shape.size() == static_cast<std::size_t>(inputs[0].rank);
    for (int d = 0; same && d < inputs[0].rank; ++d)
        same = static_cast<vexa::INDEX>(c.inputs.front().shape[d]) == inputs[0].shape[d];
    vexa::INDEX elements = 1;
    for (int d = 0; d < outputs[0].rank; ++d) elements *= outputs[0].shape[d];
    if (!same || static_cast<std::size_t>(elements) != classes) {
        reportError("the compiled-in model card " + file + " does not describe this program's network.");
        return detail::kExitFailure;
    }

    modelSetup model;
    model.tool = compiledTool(name, static_cast<int>(classes), !c.labels.empty());
    model.version = version;
    model.inputShape.assign(c.inputs.front().shape.begin(), c.inputs.front().shape.end());
    model.nodeCount = nodeCount;
    model.labels = c.labels.empty() ? show::defaultLabels(classes) : c.labels;
    model.decode = [image](const std::string& path, const prep::decodeSettings& settings, std::vector<float>& values,
                           std::string& why) { return prep::imageToModelInput(path, settings, image, values, why); };
    return classifyMain<Network>(model, argc, argv);
}

}  // namespace vexa::classify
