"""The API's messages, generated from the project's .proto files when the package is built."""
