/*
 * Builds two strings from the team identifier and the header's constants: the dotted service name
 * and the code-signing requirement text a client must match.
 */
#include "service/identity.h"

#include "build_settings.h"

namespace companion::service {

std::string serviceName() { return std::string(build::teamIdentifier) + "." + std::string(kCompanionIdentifier); }

const std::string& clientCodeSigningRequirement() {
    static const std::string text = [] {
        std::string clauses;
        for (const auto& id : kClientIdentifiers) {
            if (!clauses.empty()) clauses += " or ";
            clauses += "identifier \"" + std::string(id) + "\"";
        }
        // The parentheses make the identifier alternatives one operand, since `and` binds tighter
        // than `or` in requirement text.
        return "(" + clauses +
               ") and anchor apple generic and (certificate leaf[field.1.2.840.113635.100.6.1.9] exists or "
               "certificate leaf[field.1.2.840.113635.100.6.1.25.1] exists or certificate leaf[subject.OU] = \"" +
               std::string(build::teamIdentifier) + "\")";
    }();
    return text;
}

}  // namespace companion::service
